-- Optional: per-account quotas and the space the catalogue's bytes take, and
-- the check an upload asks before it sends any byte (is the name somebody
-- else's, would the bytes fit the quota). Without this file the service
-- uploads as before, and the space routes answer "not available".
--
-- Space is counted from what the catalogue recorded when the bytes arrived:
-- current files by file_digests.size (an entry without a row counts 0),
-- earlier versions (file_versions.size) by the owner of the entry they belong
-- to, whether the entry is current or in the trash, and the trash
-- (trash.size) by the entry's uploader; an unknown size (NULL) counts 0. A
-- catalogue without the versions and the trash (db/10 not loaded) counts them
-- 0: each sum catches the missing table (error 1146) on its own.
--
-- Loads into MariaDB 10.6+ and MySQL 8; loading it again changes nothing.
SET NAMES utf8mb4;

-- One row per account with a quota; no row: no quota. Accounts compare as the
-- users table compares them (utf8mb4_general_ci), so every spelling the
-- catalogue takes for one account finds its one row.
CREATE TABLE IF NOT EXISTS space_quotas (
    account VARCHAR(64)     NOT NULL,
    bytes   BIGINT UNSIGNED NOT NULL,
    set_by  VARCHAR(64)     NOT NULL DEFAULT '',
    set_at  DATETIME        NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (account)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

DROP PROCEDURE IF EXISTS p_space_add_index;
DROP PROCEDURE IF EXISTS p_space_sums;
DROP PROCEDURE IF EXISTS p_web_upload_check;
DROP PROCEDURE IF EXISTS p_web_space_mine;
DROP PROCEDURE IF EXISTS p_web_space_users;
DROP PROCEDURE IF EXISTS p_web_space_quota;
DROP PROCEDURE IF EXISTS p_sys_space_totals;

DELIMITER //

-- Adds an index to files unless it is there (MySQL 8 has no ADD KEY IF NOT
-- EXISTS). Only this file's fixed names and columns come here.
CREATE PROCEDURE p_space_add_index(IN p_name VARCHAR(64), IN p_columns VARCHAR(255))
    SQL SECURITY INVOKER
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.statistics
                   WHERE table_schema = DATABASE() AND table_name = 'files'
                     AND index_name = p_name) THEN
        SET @space_ddl = CONCAT('ALTER TABLE files ADD KEY ', p_name, ' (', p_columns, ')');
        PREPARE s FROM @space_ddl;
        EXECUTE s;
        DEALLOCATE PREPARE s;
    END IF;
END//

-- The bytes of one account: current files, versions of its entries, its
-- trash. Each sum stands alone, so a missing table (1146) zeroes only its own.
CREATE PROCEDURE p_space_sums(
    IN  p_account  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT p_current  DECIMAL(30, 0),
    OUT p_versions DECIMAL(30, 0),
    OUT p_trash    DECIMAL(30, 0))
    SQL SECURITY INVOKER
    READS SQL DATA
BEGIN
    SET p_current = 0, p_versions = 0, p_trash = 0;
    BEGIN
        DECLARE CONTINUE HANDLER FOR 1146 SET p_current = 0;
        SELECT COALESCE(SUM(d.size), 0) INTO p_current
            FROM files f JOIN file_digests d ON d.file_id = f.id
            WHERE f.uploader = p_account;
    END;
    BEGIN
        DECLARE v_in_trash DECIMAL(30, 0) DEFAULT 0;
        DECLARE CONTINUE HANDLER FOR 1146 SET p_versions = 0, v_in_trash = 0;
        SELECT COALESCE(SUM(v.size), 0) INTO p_versions
            FROM files f JOIN file_versions v ON v.file_id = f.id
            WHERE f.uploader = p_account;
        SELECT COALESCE(SUM(v.size), 0) INTO v_in_trash
            FROM trash t JOIN file_versions v ON v.file_id = t.file_id
            WHERE t.uploader = p_account;
        SET p_versions = p_versions + v_in_trash;
    END;
    BEGIN
        DECLARE CONTINUE HANDLER FOR 1146 SET p_trash = 0;
        SELECT COALESCE(SUM(size), 0) INTO p_trash FROM trash WHERE uploader = p_account;
    END;
END//

-- Before an upload sends its bytes. p_links: a JSON array of the download
-- links the service computed for the names (at most 1000); p_bytes: the bytes
-- the upload brings, counted in full (a re-upload keeps the old bytes as a
-- version). Set 1: code (0; 1: unknown or locked account, no set 2; 4: not a
-- list of at most 1000 texts, or p_bytes below 0), used, quota (0: none),
-- fits. Set 2: n (1-based position in p_links), id (0: no such entry), owner
-- ('' when none), may_replace (1: no entry, or the caller owns it or is an
-- administrator: the rule p_upload_entry applies).
CREATE PROCEDURE p_web_upload_check(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_links  LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
    IN p_bytes  BIGINT)
    SQL SECURITY INVOKER
    READS SQL DATA
main: BEGIN
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role    VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_current DECIMAL(30, 0);
    DECLARE v_version DECIMAL(30, 0);
    DECLARE v_trash   DECIMAL(30, 0);
    DECLARE v_quota   DECIMAL(30, 0) DEFAULT 0;
    DECLARE v_used    DECIMAL(30, 0);

    SELECT MAX(account), MAX(role) INTO v_me, v_role
        FROM users
        WHERE account = p_signed AND status = '100';
    IF v_me IS NULL THEN
        SELECT 1 AS code, 0 AS used, 0 AS quota, 0 AS fits;
        LEAVE main;
    END IF;
    IF p_bytes IS NULL OR p_bytes < 0 OR p_links IS NULL OR JSON_VALID(p_links) = 0
       OR JSON_TYPE(p_links) <> 'ARRAY' OR JSON_LENGTH(p_links) > 1000 THEN
        SELECT 4 AS code, 0 AS used, 0 AS quota, 0 AS fits;
        LEAVE main;
    END IF;
    CALL p_space_sums(v_me, v_current, v_version, v_trash);
    SET v_used = v_current + v_version + v_trash;
    SELECT COALESCE(MAX(bytes), 0) INTO v_quota FROM space_quotas WHERE account = v_me;
    SELECT 0 AS code, v_used AS used, v_quota AS quota,
           IF(v_quota = 0 OR v_used + p_bytes <= v_quota, 1, 0) AS fits;
    SELECT j.n, COALESCE(f.id, 0) AS id, COALESCE(f.uploader, '') AS owner,
           IF(f.id IS NULL OR f.uploader = v_me OR v_role = 'admin', 1, 0) AS may_replace
        FROM JSON_TABLE(p_links, '$[*]'
                        COLUMNS (n FOR ORDINALITY,
                                 link VARCHAR(512) CHARACTER SET utf8mb4 PATH '$')) AS j
        LEFT JOIN files f ON f.link = j.link COLLATE utf8mb4_bin
        ORDER BY j.n;
END//

-- Set 1: code (0; 1: unknown or locked account), current, versions, trash,
-- total, quota (0: none) of the caller.
CREATE PROCEDURE p_web_space_mine(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
    READS SQL DATA
main: BEGIN
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_current DECIMAL(30, 0);
    DECLARE v_version DECIMAL(30, 0);
    DECLARE v_trash   DECIMAL(30, 0);

    SELECT MAX(account) INTO v_me FROM users WHERE account = p_signed AND status = '100';
    IF v_me IS NULL THEN
        SELECT 1 AS code, 0 AS current_bytes, 0 AS version_bytes, 0 AS trash_bytes,
               0 AS total, 0 AS quota;
        LEAVE main;
    END IF;
    CALL p_space_sums(v_me, v_current, v_version, v_trash);
    SELECT 0 AS code, v_current AS current_bytes, v_version AS version_bytes,
           v_trash AS trash_bytes, v_current + v_version + v_trash AS total,
           COALESCE((SELECT bytes FROM space_quotas WHERE account = v_me), 0) AS quota;
END//

-- Administrators only. Set 1: code (0; 1: not an active administrator). Set
-- 2: account, current, versions, trash, total, quota for every account and
-- every uploader no longer an account, by account. Set 3: the catalogue's
-- totals: current, versions, trash, total (all the bytes recorded, owned or
-- not).
CREATE PROCEDURE p_web_space_users(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    IF NOT EXISTS (SELECT 1 FROM users
                   WHERE account = p_signed AND status = '100' AND role = 'admin') THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    DROP TEMPORARY TABLE IF EXISTS tmp_space_rows;
    CREATE TEMPORARY TABLE tmp_space_rows (
        account  VARCHAR(64) NOT NULL,
        cur      DECIMAL(30, 0) NOT NULL DEFAULT 0,
        ver      DECIMAL(30, 0) NOT NULL DEFAULT 0,
        tr       DECIMAL(30, 0) NOT NULL DEFAULT 0,
        PRIMARY KEY (account)
    ) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;
    INSERT IGNORE INTO tmp_space_rows (account) SELECT account FROM users;
    BEGIN
        DECLARE CONTINUE HANDLER FOR 1146 BEGIN END;
        INSERT INTO tmp_space_rows (account, cur)
            SELECT f.uploader, SUM(d.size)
                FROM files f JOIN file_digests d ON d.file_id = f.id
                GROUP BY f.uploader
            ON DUPLICATE KEY UPDATE cur = VALUES(cur);
    END;
    BEGIN
        DECLARE CONTINUE HANDLER FOR 1146 BEGIN END;
        INSERT INTO tmp_space_rows (account, ver)
            SELECT o.uploader, SUM(v.size)
                FROM (SELECT id AS file_id, uploader FROM files
                      UNION ALL
                      SELECT file_id, uploader FROM trash) AS o
                JOIN file_versions v ON v.file_id = o.file_id
                GROUP BY o.uploader
            ON DUPLICATE KEY UPDATE ver = VALUES(ver);
    END;
    BEGIN
        DECLARE CONTINUE HANDLER FOR 1146 BEGIN END;
        INSERT INTO tmp_space_rows (account, tr)
            SELECT uploader, SUM(size) FROM trash GROUP BY uploader
            ON DUPLICATE KEY UPDATE tr = VALUES(tr);
    END;
    SELECT 0 AS code;
    SELECT r.account, COALESCE(r.cur, 0), COALESCE(r.ver, 0), COALESCE(r.tr, 0),
           COALESCE(r.cur, 0) + COALESCE(r.ver, 0) + COALESCE(r.tr, 0) AS total,
           COALESCE(q.bytes, 0) AS quota
        FROM tmp_space_rows r LEFT JOIN space_quotas q ON q.account = r.account
        ORDER BY r.account;
    DROP TEMPORARY TABLE IF EXISTS tmp_space_rows;
    CALL p_sys_space_totals();
END//

-- Set 1: code (0; 1: not an active administrator; 2: no such account; 4:
-- bytes below 0). Sets the quota of p_account to p_bytes, or removes it for
-- 0. Recorded in the activity log with the account and the values.
CREATE PROCEDURE p_web_space_quota(
    IN p_signed  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_account TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_bytes   BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_target VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_old    BIGINT UNSIGNED DEFAULT 0;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SELECT MAX(account) INTO v_me
        FROM users
        WHERE account = p_signed AND status = '100' AND role = 'admin';
    IF v_me IS NULL THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    IF p_bytes IS NULL OR p_bytes < 0 THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    SELECT MAX(account) INTO v_target FROM users WHERE account = p_account;
    IF v_target IS NULL THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    START TRANSACTION;
    SELECT COALESCE(MAX(bytes), 0) INTO v_old
        FROM space_quotas WHERE account = v_target FOR UPDATE;
    IF p_bytes = 0 THEN
        DELETE FROM space_quotas WHERE account = v_target;
    ELSE
        INSERT INTO space_quotas (account, bytes, set_by, set_at)
            VALUES (v_target, p_bytes, v_me, UTC_TIMESTAMP())
            ON DUPLICATE KEY UPDATE bytes = VALUES(bytes), set_by = VALUES(set_by),
                                    set_at = VALUES(set_at);
    END IF;
    CALL p_act_note(v_me, 'quota', NULL, '', 'ok',
                    CONCAT('user ', v_target, ': ', IF(v_old = 0, 'none', v_old), ' -> ',
                           IF(p_bytes = 0, 'none', p_bytes)));
    COMMIT;
    SELECT 0 AS code;
END//

-- One row: current, versions, trash, total bytes of the whole catalogue.
-- For the service's metrics; names no account.
CREATE PROCEDURE p_sys_space_totals()
    SQL SECURITY INVOKER
    READS SQL DATA
BEGIN
    DECLARE v_current DECIMAL(30, 0) DEFAULT 0;
    DECLARE v_version DECIMAL(30, 0) DEFAULT 0;
    DECLARE v_trash   DECIMAL(30, 0) DEFAULT 0;
    BEGIN
        DECLARE CONTINUE HANDLER FOR 1146 SET v_current = 0;
        SELECT COALESCE(SUM(d.size), 0) INTO v_current
            FROM file_digests d JOIN files f ON f.id = d.file_id;
    END;
    BEGIN
        DECLARE CONTINUE HANDLER FOR 1146 SET v_version = 0;
        SELECT COALESCE(SUM(size), 0) INTO v_version FROM file_versions;
    END;
    BEGIN
        DECLARE CONTINUE HANDLER FOR 1146 SET v_trash = 0;
        SELECT COALESCE(SUM(size), 0) INTO v_trash FROM trash;
    END;
    SELECT v_current AS current_bytes, v_version AS version_bytes, v_trash AS trash_bytes,
           v_current + v_version + v_trash AS total;
END//

DELIMITER ;

-- The sums of one account read its entries through this key, not the whole
-- table; db/07_search_filters.sql makes the same one, so whichever file loads
-- first creates it and the other finds it.
CALL p_space_add_index('ix_files_uploader', 'uploader, mtime, id');
