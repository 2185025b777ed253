-- Optional: the activity log, who did what and when. The service works
-- without these objects (the activity routes then answer "not available" and
-- nothing is recorded); loading this file again changes nothing, and loading
-- it into an existing catalogue adds them in place.
--
-- Catalogue changes are recorded by the procedures that make them, inside
-- their own transaction, through p_act_record: a committed change always has
-- its record and a change rolled back has none. Sign-ins, sign-outs and
-- downloads change nothing in the catalogue; the service queues those and
-- writes them in batches (p_act_record_many).
--
-- Times are UTC with microseconds. Result codes: 0 done, 1 no permission,
-- 4 a value this database cannot read (a malformed time).
SET NAMES utf8mb4;

-- file_id and file_name are what the entry was at the time of the action, so
-- a removed entry keeps its name here; detail says the rest (the other party
-- of an action, what changed).
CREATE TABLE IF NOT EXISTS activity (
    id        BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    at        DATETIME(6)     NOT NULL,
    account   VARCHAR(64)     NOT NULL DEFAULT '',
    client    VARCHAR(64)     NOT NULL DEFAULT '',
    action    VARCHAR(32)     NOT NULL,
    file_id   BIGINT UNSIGNED NULL,
    file_name VARCHAR(1024)   NOT NULL DEFAULT '',
    outcome   VARCHAR(32)     NOT NULL DEFAULT '',
    detail    VARCHAR(255)    NOT NULL DEFAULT '',
    PRIMARY KEY (id),
    KEY ix_activity_at (at, id),
    KEY ix_activity_account (account, at, id),
    KEY ix_activity_action (action, at, id),
    KEY ix_activity_file (file_id, at, id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

INSERT IGNORE INTO menus (role, name, title, url, sort) VALUES
    ('admin', 'activity', '活动日志', '/#/activity', 38);

DROP PROCEDURE IF EXISTS p_act_record;
DROP PROCEDURE IF EXISTS p_act_record_many;
DROP PROCEDURE IF EXISTS p_act_filter;
DROP PROCEDURE IF EXISTS p_act_list;
DROP PROCEDURE IF EXISTS p_act_export;
DROP PROCEDURE IF EXISTS p_act_trim;

DELIMITER //

-- One record, now. Texts longer than their column are cut rather than
-- refused: a long file name must never roll back the change it describes.
CREATE PROCEDURE p_act_record(
    IN p_account VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_client  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_action  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_file_id BIGINT UNSIGNED,
    IN p_name    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_outcome VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_detail  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    INSERT INTO activity (at, account, client, action, file_id, file_name, outcome, detail)
        VALUES (UTC_TIMESTAMP(6), LEFT(COALESCE(p_account, ''), 64),
                LEFT(COALESCE(p_client, ''), 64), LEFT(COALESCE(p_action, ''), 32), p_file_id,
                LEFT(COALESCE(p_name, ''), 1024), LEFT(COALESCE(p_outcome, ''), 32),
                LEFT(COALESCE(p_detail, ''), 255));
END//

-- Many records in one transaction, as a JSON array of objects with the
-- members t (UTC time, 'YYYY-MM-DD HH:MM:SS.ffffff'), a (account), c (client
-- address), x (action), f (file id or null), n (file name), o (outcome) and
-- d (detail). Set 1: how many were written.
CREATE PROCEDURE p_act_record_many(IN p_rows LONGTEXT CHARACTER SET utf8mb4)
    SQL SECURITY INVOKER
BEGIN
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;
    START TRANSACTION;
    INSERT INTO activity (at, account, client, action, file_id, file_name, outcome, detail)
        SELECT CAST(j.t AS DATETIME(6)), LEFT(COALESCE(j.a, ''), 64), LEFT(COALESCE(j.c, ''), 64),
               LEFT(COALESCE(j.x, ''), 32), j.f, LEFT(COALESCE(j.n, ''), 1024),
               LEFT(COALESCE(j.o, ''), 32), LEFT(COALESCE(j.d, ''), 255)
            FROM JSON_TABLE(p_rows, '$[*]' COLUMNS (
                     t VARCHAR(32) CHARACTER SET utf8mb4 PATH '$.t',
                     a VARCHAR(256) CHARACTER SET utf8mb4 PATH '$.a',
                     c VARCHAR(256) CHARACTER SET utf8mb4 PATH '$.c',
                     x VARCHAR(64) CHARACTER SET utf8mb4 PATH '$.x',
                     f BIGINT UNSIGNED PATH '$.f',
                     n VARCHAR(4096) CHARACTER SET utf8mb4 PATH '$.n',
                     o VARCHAR(64) CHARACTER SET utf8mb4 PATH '$.o',
                     d VARCHAR(1024) CHARACTER SET utf8mb4 PATH '$.d')) AS j;
    SELECT ROW_COUNT() AS written;
    COMMIT;
END//

-- The filters the list and the export share, read once so both match the
-- same records: a time range [from, to) in UTC ('' leaves that end open; NULL
-- when a time cannot be read), and the file, an id when it is all digits,
-- else a part of the name matched literally (a LIKE pattern with its
-- wildcards escaped). What is not asked for comes back NULL.
CREATE PROCEDURE p_act_filter(
    IN  p_from    VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN  p_to      VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN  p_file    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT o_from    DATETIME(6),
    OUT o_to      DATETIME(6),
    OUT o_file_id BIGINT UNSIGNED,
    OUT o_like    VARCHAR(4200) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    SET o_from = IF(COALESCE(p_from, '') = '', '1000-01-01', CAST(p_from AS DATETIME(6)));
    SET o_to = IF(COALESCE(p_to, '') = '', '9999-12-31', CAST(p_to AS DATETIME(6)));
    SET o_file_id = NULL, o_like = NULL;
    IF COALESCE(p_file, '') REGEXP '^[0-9]{1,19}$' THEN
        SET o_file_id = CAST(p_file AS UNSIGNED);
    ELSEIF COALESCE(p_file, '') <> '' THEN
        SET o_like = CONCAT('%', REPLACE(REPLACE(REPLACE(p_file, '\\', '\\\\'), '%', '\\%'),
                                         '_', '\\_'), '%');
    END IF;
END//

-- A page of the log, newest first. Filters ('' for none): the account
-- exactly, the action exactly, the file and the time range as p_act_filter
-- reads them. Set 1: code, total, page, size (the values used: size 1 to
-- 500, default 50). Set 2: id, time, account, client, action, file id (0 for
-- none), file name, outcome, detail.
CREATE PROCEDURE p_act_list(
    IN p_signed  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_account VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_action  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_file    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_from    VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_to      VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_page    BIGINT,
    IN p_size    BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_from    DATETIME(6);
    DECLARE v_to      DATETIME(6);
    DECLARE v_file_id BIGINT UNSIGNED;
    DECLARE v_like    VARCHAR(4200) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_total   BIGINT;
    DECLARE v_page    BIGINT;
    DECLARE v_size    BIGINT;
    DECLARE v_offset  BIGINT;

    IF NOT EXISTS (SELECT 1 FROM users
                   WHERE account = p_signed AND status = '100' AND role = 'admin') THEN
        SELECT 1 AS code, 0 AS total, 0 AS page, 0 AS size;
        LEAVE main;
    END IF;
    SET v_size = IF(COALESCE(p_size, 0) < 1, 50, LEAST(p_size, 500));
    SET v_page = GREATEST(COALESCE(p_page, 1), 1);
    CALL p_act_filter(p_from, p_to, p_file, v_from, v_to, v_file_id, v_like);
    IF v_from IS NULL OR v_to IS NULL THEN
        SELECT 4 AS code, 0 AS total, v_page AS page, v_size AS size;
        LEAVE main;
    END IF;
    SET v_offset = LEAST((v_page - 1) * v_size, 1000000000);

    SELECT COUNT(*) INTO v_total
        FROM activity
        WHERE at >= v_from AND at < v_to
          AND (COALESCE(p_account, '') = '' OR account = p_account)
          AND (COALESCE(p_action, '') = '' OR action = p_action)
          AND (v_file_id IS NULL OR file_id = v_file_id)
          AND (v_like IS NULL OR file_name LIKE v_like);
    SELECT 0 AS code, v_total AS total, v_page AS page, v_size AS size;
    SELECT id, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f') AS at, account, client, action,
           COALESCE(file_id, 0) AS file_id, file_name, outcome, detail
        FROM activity
        WHERE at >= v_from AND at < v_to
          AND (COALESCE(p_account, '') = '' OR account = p_account)
          AND (COALESCE(p_action, '') = '' OR action = p_action)
          AND (v_file_id IS NULL OR file_id = v_file_id)
          AND (v_like IS NULL OR file_name LIKE v_like)
        ORDER BY at DESC, id DESC
        LIMIT v_offset, v_size;
END//

-- The records p_act_list would find for the same filters, in time order,
-- at most p_limit (1 to 10000) after the record (p_after, p_after_id) — ''
-- and 0 for the start — so an export of any size is read in bounded pieces.
-- Set 1: code. Set 2: id, time, account, client, action, file id (0 for
-- none), file name, outcome, detail.
CREATE PROCEDURE p_act_export(
    IN p_signed   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_account  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_action   VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_file     VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_from     VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_to       VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_after    VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_after_id BIGINT UNSIGNED,
    IN p_limit    BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_from    DATETIME(6);
    DECLARE v_to      DATETIME(6);
    DECLARE v_file_id BIGINT UNSIGNED;
    DECLARE v_like    VARCHAR(4200) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_after   DATETIME(6);
    DECLARE v_limit   BIGINT;

    IF NOT EXISTS (SELECT 1 FROM users
                   WHERE account = p_signed AND status = '100' AND role = 'admin') THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    CALL p_act_filter(p_from, p_to, p_file, v_from, v_to, v_file_id, v_like);
    SET v_after = IF(COALESCE(p_after, '') = '', '1000-01-01', CAST(p_after AS DATETIME(6)));
    IF v_from IS NULL OR v_to IS NULL OR v_after IS NULL THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    SET v_limit = LEAST(GREATEST(COALESCE(p_limit, 1), 1), 10000);
    SELECT 0 AS code;
    SELECT id, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f') AS at, account, client, action,
           COALESCE(file_id, 0) AS file_id, file_name, outcome, detail
        FROM activity
        WHERE at >= v_from AND at < v_to
          AND (COALESCE(p_account, '') = '' OR account = p_account)
          AND (COALESCE(p_action, '') = '' OR action = p_action)
          AND (v_file_id IS NULL OR file_id = v_file_id)
          AND (v_like IS NULL OR file_name LIKE v_like)
          AND (at > v_after OR (at = v_after AND id > COALESCE(p_after_id, 0)))
        ORDER BY at, id
        LIMIT v_limit;
END//

-- Removes at most p_batch (1 to 10000) of the oldest records older than
-- p_days days. Set 1: how many went; the caller repeats while that is the
-- whole batch, so no transaction holds many rows.
CREATE PROCEDURE p_act_trim(IN p_days BIGINT, IN p_batch BIGINT)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_cut   DATETIME(6);
    DECLARE v_batch BIGINT;
    SET v_cut = UTC_TIMESTAMP(6) - INTERVAL GREATEST(COALESCE(p_days, 365), 0) DAY;
    SET v_batch = LEAST(GREATEST(COALESCE(p_batch, 1000), 1), 10000);
    DELETE FROM activity
        WHERE id IN (SELECT id FROM (SELECT id FROM activity
                                         WHERE at < v_cut
                                         ORDER BY at, id
                                         LIMIT v_batch) AS oldest);
    SELECT ROW_COUNT() AS removed;
END//

DELIMITER ;
