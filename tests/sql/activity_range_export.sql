-- Test-only: a catalogue whose activity log was loaded before the export
-- took the list's filters, so its p_act_export takes only a time range (six
-- arguments). It lives in a database of its own, varnelo_act_range, and reads
-- the test catalogue's users and activity, so a service whose Db.Db names it
-- exports real records the way such a catalogue did.
SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE DATABASE IF NOT EXISTS varnelo_act_range
    CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
GRANT ALL ON varnelo_act_range.* TO 'varnelo'@'127.0.0.1';
GRANT ALL ON varnelo_act_range.* TO 'varnelo'@'localhost';
USE varnelo_act_range;

DELIMITER //

CREATE OR REPLACE PROCEDURE p_act_export(
    IN p_signed   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_from     VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_to       VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_after    VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_after_id BIGINT UNSIGNED,
    IN p_limit    BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_from  DATETIME(6);
    DECLARE v_to    DATETIME(6);
    DECLARE v_after DATETIME(6);
    DECLARE v_limit BIGINT;

    IF NOT EXISTS (SELECT 1 FROM varnelo.users
                   WHERE account = p_signed AND status = '100' AND role = 'admin') THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    SET v_from = CAST(p_from AS DATETIME(6)), v_to = CAST(p_to AS DATETIME(6));
    SET v_after = IF(COALESCE(p_after, '') = '', '1000-01-01', CAST(p_after AS DATETIME(6)));
    IF v_from IS NULL OR v_to IS NULL OR v_after IS NULL THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    SET v_limit = LEAST(GREATEST(COALESCE(p_limit, 1), 1), 10000);
    SELECT 0 AS code;
    SELECT id, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f') AS at, account, client, action,
           COALESCE(file_id, 0) AS file_id, file_name, outcome, detail
        FROM varnelo.activity
        WHERE at >= v_from AND at < v_to
          AND (at > v_after OR (at = v_after AND id > COALESCE(p_after_id, 0)))
        ORDER BY at, id
        LIMIT v_limit;
END//

DELIMITER ;
