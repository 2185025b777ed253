-- Optional: the SHA-256 of every stored file, recorded once from the bytes
-- received and returned on download, and the storage scrub that re-reads the
-- stored files against it. The service works without these objects (no
-- digests and no scrub then); loading this file again changes nothing, and
-- loading it into an existing catalogue adds them in place.
--
-- A digest is what arrived, never learned again from the disk: a stored file
-- that no longer matches it is damaged, and stays reported until a re-upload
-- replaces the row, a later check finds the bytes restored, or an
-- administrator accepts the bytes as they are now.
SET NAMES utf8mb4;

-- One row per catalogue entry; it goes with its entry. mtime_ns is kept for
-- catalogues that have it and is no longer read. A row written without naming
-- the later columns (the upload commit's REPLACE) is a fresh upload's digest:
-- source 'upload', not damaged. source 'scrub': recorded later, from the
-- stored file of an entry stored before digests were kept; 'accepted': an
-- administrator took damaged bytes as the file's. damaged_at (UTC) with
-- found_sha256 and found_size: what a check read instead of the recorded bytes.
CREATE TABLE IF NOT EXISTS file_digests (
    file_id      BIGINT UNSIGNED NOT NULL,
    sha256       CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
    size         BIGINT UNSIGNED NOT NULL,
    mtime_ns     BIGINT NOT NULL,
    recorded     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    source       VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT 'upload',
    damaged_at   DATETIME NULL DEFAULT NULL,
    found_sha256 CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
    found_size   BIGINT NULL DEFAULT NULL,
    PRIMARY KEY (file_id),
    KEY ix_file_digests_damaged (damaged_at),
    CONSTRAINT fk_file_digests_file FOREIGN KEY (file_id) REFERENCES files (id) ON DELETE CASCADE
) ENGINE = InnoDB DEFAULT CHARSET = ascii;

-- Where the scrub of every instance sharing this catalogue stands, in one
-- row: next_after is the last entry id handed out in the pass under way (0
-- between passes); times are Unix seconds.
CREATE TABLE IF NOT EXISTS storage_scrub (
    id             TINYINT UNSIGNED NOT NULL,
    next_after     BIGINT UNSIGNED NOT NULL DEFAULT 0,
    pass_started   BIGINT NULL DEFAULT NULL,
    pass_completed BIGINT NULL DEFAULT NULL,
    passes         BIGINT UNSIGNED NOT NULL DEFAULT 0,
    PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = ascii;
INSERT IGNORE INTO storage_scrub (id) VALUES (1);

DROP PROCEDURE IF EXISTS p_file_digests_add;
DROP PROCEDURE IF EXISTS p_web_set_file_digest;
DROP PROCEDURE IF EXISTS p_web_get_file_digest;
DROP PROCEDURE IF EXISTS p_sys_list_stored_files;
DROP PROCEDURE IF EXISTS p_web_file_digest;
DROP PROCEDURE IF EXISTS p_sys_storage_list;
DROP PROCEDURE IF EXISTS p_sys_scrub_claim;
DROP PROCEDURE IF EXISTS p_sys_scrub_record;
DROP PROCEDURE IF EXISTS p_sys_scrub_damaged;
DROP PROCEDURE IF EXISTS p_sys_scrub_restored;
DROP PROCEDURE IF EXISTS p_sys_scrub_state;
DROP PROCEDURE IF EXISTS p_web_storage_damaged_file;
DROP PROCEDURE IF EXISTS p_web_storage_accept;
DROP PROCEDURE IF EXISTS p_web_storage_damaged_list;

DELIMITER //

-- Adds a column or an index to a file_digests made before it existed (MySQL 8
-- has no ADD COLUMN IF NOT EXISTS). Only this file's fixed names and
-- definitions come here.
CREATE PROCEDURE p_file_digests_add(IN p_kind VARCHAR(8), IN p_name VARCHAR(64),
                                    IN p_definition VARCHAR(255))
    SQL SECURITY INVOKER
BEGIN
    IF (p_kind = 'COLUMN' AND NOT EXISTS (
            SELECT 1 FROM information_schema.columns
            WHERE table_schema = DATABASE() AND table_name = 'file_digests'
              AND column_name = p_name))
       OR (p_kind = 'KEY' AND NOT EXISTS (
            SELECT 1 FROM information_schema.statistics
            WHERE table_schema = DATABASE() AND table_name = 'file_digests'
              AND index_name = p_name)) THEN
        SET @file_digests_ddl = CONCAT('ALTER TABLE file_digests ADD ', p_kind, ' ', p_name, ' ',
                                       p_definition);
        PREPARE s FROM @file_digests_ddl;
        EXECUTE s;
        DEALLOCATE PREPARE s;
    END IF;
END//

DELIMITER ;

CALL p_file_digests_add('COLUMN', 'source',
    'VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT ''upload''');
CALL p_file_digests_add('COLUMN', 'damaged_at', 'DATETIME NULL DEFAULT NULL');
CALL p_file_digests_add('COLUMN', 'found_sha256',
    'CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL');
CALL p_file_digests_add('COLUMN', 'found_size', 'BIGINT NULL DEFAULT NULL');
CALL p_file_digests_add('KEY', 'ix_file_digests_damaged', '(damaged_at)');
DROP PROCEDURE p_file_digests_add;

DELIMITER //

-- Records the digest of the bytes an upload of entry p_id brought: the row is
-- replaced whole, so what was recorded before, and any damage, is gone with
-- the bytes it described. Code 0 done; 2 unknown entry; 4 not a digest (64
-- lowercase hexadecimal digits) or a negative size.
CREATE PROCEDURE p_web_set_file_digest(
    IN p_id     BIGINT,
    IN p_sha256 TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_size   BIGINT,
    IN p_mtime  BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    IF p_sha256 IS NULL OR p_sha256 NOT REGEXP '^[0-9a-f]{64}$' OR p_size IS NULL
       OR p_size < 0 THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM files WHERE id = p_id) THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    REPLACE INTO file_digests (file_id, sha256, size, mtime_ns)
        VALUES (p_id, p_sha256, p_size, COALESCE(p_mtime, 0));
    SELECT 0 AS code;
END//

-- sha256, size, mtime_ns of entry p_id's stored file; no row when none is recorded.
CREATE PROCEDURE p_web_get_file_digest(IN p_id BIGINT)
    SQL SECURITY INVOKER
BEGIN
    SELECT sha256, size, mtime_ns FROM file_digests WHERE file_id = p_id;
END//

-- Set 1: code, sha256, size, mtime_ns, path: entry p_id's recorded digest as
-- the signed-in p_signed may read it. Code 0 recorded; 1 p_signed is no
-- active account; 2 unknown entry; 3 none recorded (path given). Every active
-- user may read every entry, so every one may read its digest. With code 0,
-- set 2: source, damaged (0 or 1), damaged_at (UTC, '' when not damaged),
-- found_sha256 and found_size ('' and -1 when not damaged).
CREATE PROCEDURE p_web_file_digest(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_id     BIGINT UNSIGNED;
    DECLARE v_path   VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_sha256 CHAR(64) CHARACTER SET ascii COLLATE ascii_bin;
    DECLARE v_size   BIGINT;
    DECLARE v_mtime  BIGINT;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;

    IF NOT EXISTS (SELECT 1 FROM users WHERE account = p_signed AND status = '100') THEN
        SELECT 1 AS code, '' AS sha256, -1 AS size, 0 AS mtime_ns, '' AS path;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code, '' AS sha256, -1 AS size, 0 AS mtime_ns, '' AS path;
        LEAVE main;
    END IF;
    SELECT f.id, f.path, d.sha256, d.size, d.mtime_ns
        INTO v_id, v_path, v_sha256, v_size, v_mtime
        FROM files f LEFT JOIN file_digests d ON d.file_id = f.id
        WHERE f.id = CAST(p_id AS UNSIGNED);
    IF v_id IS NULL THEN
        SELECT 2 AS code, '' AS sha256, -1 AS size, 0 AS mtime_ns, '' AS path;
    ELSEIF v_sha256 IS NULL THEN
        SELECT 3 AS code, '' AS sha256, -1 AS size, 0 AS mtime_ns, v_path AS path;
    ELSE
        SELECT 0 AS code, v_sha256 AS sha256, v_size AS size, v_mtime AS mtime_ns,
               v_path AS path;
        SELECT source, damaged_at IS NOT NULL AS damaged,
               COALESCE(DATE_FORMAT(damaged_at, '%Y-%m-%d %H:%i:%s'), '') AS damaged_at,
               COALESCE(found_sha256, '') AS found_sha256, COALESCE(found_size, -1) AS found_size
            FROM file_digests WHERE file_id = v_id;
    END IF;
END//

-- Every entry with its stored path and recorded digest ('' and -1 when none),
-- as older versions of `varnelo verify` read it.
CREATE PROCEDURE p_sys_list_stored_files()
    SQL SECURITY INVOKER
BEGIN
    SELECT f.id, f.path, COALESCE(d.sha256, ''), COALESCE(d.size, -1)
        FROM files f LEFT JOIN file_digests d ON d.file_id = f.id
        ORDER BY f.id;
END//

-- Every entry for `varnelo verify`: id, path, recorded sha256 and size (''
-- and -1 when none), damaged (0 or 1) and the sha256 found then ('').
CREATE PROCEDURE p_sys_storage_list()
    SQL SECURITY INVOKER
BEGIN
    SELECT f.id, f.path, COALESCE(d.sha256, ''), COALESCE(d.size, -1),
           COALESCE(d.damaged_at IS NOT NULL, 0), COALESCE(d.found_sha256, '')
        FROM files f LEFT JOIN file_digests d ON d.file_id = f.id
        ORDER BY f.id;
END//

-- Hands the calling instance the next entries of the scrub's pass, so that
-- instances sharing the catalogue read each file once a pass between them:
-- at most p_batch entries, and no more once their recorded sizes reach
-- p_bytes (the first always comes). The row lock of storage_scrub makes the
-- claim atomic, on Galera too (a conflicting claim fails and is tried again).
-- When no entry is left the pass is recorded as completed, and the next one
-- starts no sooner than p_pause seconds after.
-- Set 1: code (0 entries follow; 1 wait `wait` seconds), wait, passes.
-- Set 2: id, path, sha256, size ('' and -1 when none recorded), damaged (0 or
-- 1), found_sha256 (''), in id order.
CREATE PROCEDURE p_sys_scrub_claim(IN p_batch BIGINT, IN p_bytes BIGINT, IN p_pause BIGINT)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_after     BIGINT UNSIGNED;
    DECLARE v_completed BIGINT;
    DECLARE v_passes    BIGINT;
    DECLARE v_last      BIGINT UNSIGNED;
    DECLARE v_now       BIGINT DEFAULT UNIX_TIMESTAMP();
    DECLARE v_code      INT DEFAULT 0;
    DECLARE v_wait      BIGINT DEFAULT 0;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SET p_batch = GREATEST(COALESCE(p_batch, 1), 1);
    SET p_bytes = GREATEST(COALESCE(p_bytes, 1), 1);
    SET p_pause = GREATEST(COALESCE(p_pause, 0), 0);
    START TRANSACTION;
    INSERT IGNORE INTO storage_scrub (id) VALUES (1);
    SELECT next_after, pass_completed, passes INTO v_after, v_completed, v_passes
        FROM storage_scrub WHERE id = 1 FOR UPDATE;
    IF v_after = 0 AND v_completed IS NOT NULL AND v_now < v_completed + p_pause THEN
        SET v_code = 1;
        SET v_wait = v_completed + p_pause - v_now;
        SET v_last = 0;
    ELSE
        SELECT MAX(b.id) INTO v_last FROM (
            SELECT l.id, SUM(l.sz) OVER (ORDER BY l.id) - l.sz AS before_bytes FROM (
                SELECT f.id, COALESCE(d.size, 0) AS sz
                    FROM files f LEFT JOIN file_digests d ON d.file_id = f.id
                    WHERE f.id > v_after ORDER BY f.id LIMIT p_batch) l) b
            WHERE b.before_bytes < p_bytes;
        IF v_last IS NULL THEN
            SET v_code = 1;
            SET v_wait = p_pause;
            SET v_last = 0;
            SET v_passes = v_passes + 1;
            UPDATE storage_scrub SET next_after = 0, pass_completed = v_now, passes = v_passes
                WHERE id = 1;
        ELSEIF v_after = 0 THEN
            UPDATE storage_scrub SET next_after = v_last, pass_started = v_now WHERE id = 1;
        ELSE
            UPDATE storage_scrub SET next_after = v_last WHERE id = 1;
        END IF;
    END IF;
    SELECT v_code AS code, v_wait AS wait, v_passes AS passes;
    SELECT f.id, f.path, COALESCE(d.sha256, ''), COALESCE(d.size, -1),
           COALESCE(d.damaged_at IS NOT NULL, 0), COALESCE(d.found_sha256, '')
        FROM files f LEFT JOIN file_digests d ON d.file_id = f.id
        WHERE f.id > v_after AND f.id <= v_last
        ORDER BY f.id;
    COMMIT;
END//

-- Records the digest read from the stored file of entry p_id, which was
-- stored before digests were kept: source 'scrub'. Never replaces a recorded
-- digest. Code 0 recorded; 2 unknown entry; 3 one was recorded already; 4 not
-- a digest or a negative size.
CREATE PROCEDURE p_sys_scrub_record(
    IN p_id     BIGINT,
    IN p_sha256 TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_size   BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    IF p_sha256 IS NULL OR p_sha256 NOT REGEXP '^[0-9a-f]{64}$' OR p_size IS NULL
       OR p_size < 0 THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM files WHERE id = p_id) THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    -- IGNORE: a row recorded meanwhile (by an upload) stays as it is.
    INSERT IGNORE INTO file_digests (file_id, sha256, size, mtime_ns, source)
        VALUES (p_id, p_sha256, p_size, 0, 'scrub');
    SELECT IF(ROW_COUNT() = 1, 0, 3) AS code;
END//

-- Records that entry p_id's stored file no longer matches its recorded
-- digest p_expected: it read p_found, p_found_size bytes. Only while the
-- recorded digest is still p_expected (a re-upload since has replaced it and
-- the check read the old bytes). In one transaction with its activity entry
-- (account p_account, action 'damaged'). Code 0 newly damaged; 2 unknown
-- entry or no digest; 3 already reported (what was found is updated); 6 the
-- recorded digest is no longer p_expected.
CREATE PROCEDURE p_sys_scrub_damaged(
    IN p_account    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id         BIGINT,
    IN p_expected   TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_found      TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_found_size BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_sha256  CHAR(64) CHARACTER SET ascii COLLATE ascii_bin;
    DECLARE v_size    BIGINT;
    DECLARE v_damaged DATETIME;
    DECLARE v_name    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_found   BOOLEAN DEFAULT TRUE;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_found = FALSE;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    IF p_found IS NULL OR p_found NOT REGEXP '^[0-9a-f]{64}$' OR p_found_size IS NULL
       OR p_found_size < 0 THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    START TRANSACTION;
    SELECT d.sha256, d.size, d.damaged_at, f.name INTO v_sha256, v_size, v_damaged, v_name
        FROM file_digests d JOIN files f ON f.id = d.file_id
        WHERE d.file_id = p_id FOR UPDATE;
    IF NOT v_found THEN
        ROLLBACK;
        SELECT 2 AS code;
    ELSEIF v_sha256 <> p_expected THEN
        ROLLBACK;
        SELECT 6 AS code;
    ELSEIF v_damaged IS NOT NULL THEN
        UPDATE file_digests SET found_sha256 = p_found, found_size = p_found_size
            WHERE file_id = p_id;
        COMMIT;
        SELECT 3 AS code;
    ELSE
        UPDATE file_digests
            SET damaged_at = UTC_TIMESTAMP(), found_sha256 = p_found, found_size = p_found_size
            WHERE file_id = p_id;
        CALL p_act_note(p_account, 'damaged', p_id, v_name, 'found',
                        CONCAT('recorded sha256 ', v_sha256, ' size ', v_size, ', found sha256 ',
                               p_found, ' size ', p_found_size));
        COMMIT;
        SELECT 0 AS code;
    END IF;
END//

-- Entry p_id's stored file matches its recorded digest p_expected again (its
-- bytes were restored): the damage is cleared, with its activity entry
-- (action 'restored'). Code 0 cleared; 2 unknown entry or no digest; 3 not
-- damaged; 6 the recorded digest is no longer p_expected.
CREATE PROCEDURE p_sys_scrub_restored(
    IN p_account  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id       BIGINT,
    IN p_expected TEXT CHARACTER SET ascii COLLATE ascii_bin)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_sha256  CHAR(64) CHARACTER SET ascii COLLATE ascii_bin;
    DECLARE v_damaged DATETIME;
    DECLARE v_name    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_found   BOOLEAN DEFAULT TRUE;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_found = FALSE;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    START TRANSACTION;
    SELECT d.sha256, d.damaged_at, f.name INTO v_sha256, v_damaged, v_name
        FROM file_digests d JOIN files f ON f.id = d.file_id
        WHERE d.file_id = p_id FOR UPDATE;
    IF NOT v_found THEN
        ROLLBACK;
        SELECT 2 AS code;
    ELSEIF v_sha256 <> p_expected THEN
        ROLLBACK;
        SELECT 6 AS code;
    ELSEIF v_damaged IS NULL THEN
        ROLLBACK;
        SELECT 3 AS code;
    ELSE
        UPDATE file_digests SET damaged_at = NULL, found_sha256 = NULL, found_size = NULL
            WHERE file_id = p_id;
        CALL p_act_note(p_account, 'restored', p_id, v_name, 'ok',
                        CONCAT('matches the recorded sha256 ', v_sha256, ' again'));
        COMMIT;
        SELECT 0 AS code;
    END IF;
END//

-- The storage's state for every instance's metrics: how many files are
-- damaged, when the last pass of the scrub completed (Unix seconds, 0 for
-- never) and how many passes have completed.
CREATE PROCEDURE p_sys_scrub_state()
    SQL SECURITY INVOKER
BEGIN
    SELECT (SELECT COUNT(*) FROM file_digests WHERE damaged_at IS NOT NULL) AS damaged,
           COALESCE((SELECT pass_completed FROM storage_scrub WHERE id = 1), 0) AS last_pass,
           COALESCE((SELECT passes FROM storage_scrub WHERE id = 1), 0) AS passes;
END//

-- Whether p_signed may accept the damaged bytes of entry p_id, before the
-- service reads them: code 0 yes (path given); 1 p_signed is no active
-- administrator; 2 unknown entry; 3 the entry is not damaged.
CREATE PROCEDURE p_web_storage_damaged_file(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_path    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_damaged DATETIME;
    DECLARE v_found   BOOLEAN DEFAULT TRUE;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_found = FALSE;

    IF NOT EXISTS (SELECT 1 FROM users
                   WHERE account = p_signed AND status = '100' AND role = 'admin') THEN
        SELECT 1 AS code, '' AS path;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code, '' AS path;
        LEAVE main;
    END IF;
    SELECT f.path, d.damaged_at INTO v_path, v_damaged
        FROM files f LEFT JOIN file_digests d ON d.file_id = f.id
        WHERE f.id = CAST(p_id AS UNSIGNED);
    IF NOT v_found THEN
        SELECT 2 AS code, '' AS path;
    ELSEIF v_damaged IS NULL THEN
        SELECT 3 AS code, '' AS path;
    ELSE
        SELECT 0 AS code, v_path AS path;
    END IF;
END//

-- An administrator accepts the bytes entry p_id's stored file holds now
-- (p_sha256, p_size, read by the service just before) as the file's: they
-- are recorded with source 'accepted', the damage is cleared, and the
-- activity log says so (action 'storage-accept'), in one transaction. Code 0
-- done; 1 p_signed is no active administrator; 2 unknown entry; 3 not
-- damaged; 4 not a digest or a negative size.
CREATE PROCEDURE p_web_storage_accept(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_sha256 TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_size   BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id      BIGINT UNSIGNED;
    DECLARE v_sha256  CHAR(64) CHARACTER SET ascii COLLATE ascii_bin;
    DECLARE v_size    BIGINT;
    DECLARE v_damaged DATETIME;
    DECLARE v_name    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_found   BOOLEAN DEFAULT TRUE;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_found = FALSE;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        SELECT 5 AS code;
    END;

    SELECT account INTO v_me FROM users
        WHERE account = p_signed AND status = '100' AND role = 'admin';
    IF NOT v_found THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    IF p_sha256 IS NULL OR p_sha256 NOT REGEXP '^[0-9a-f]{64}$' OR p_size IS NULL
       OR p_size < 0 THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    SET v_id = CAST(p_id AS UNSIGNED);
    START TRANSACTION;
    SELECT d.sha256, d.size, d.damaged_at, f.name INTO v_sha256, v_size, v_damaged, v_name
        FROM files f LEFT JOIN file_digests d ON d.file_id = f.id
        WHERE f.id = v_id FOR UPDATE;
    IF NOT v_found THEN
        ROLLBACK;
        SELECT 2 AS code;
    ELSEIF v_damaged IS NULL THEN
        ROLLBACK;
        SELECT 3 AS code;
    ELSE
        UPDATE file_digests
            SET sha256 = p_sha256, size = p_size, mtime_ns = 0, recorded = CURRENT_TIMESTAMP,
                source = 'accepted', damaged_at = NULL, found_sha256 = NULL, found_size = NULL
            WHERE file_id = v_id;
        CALL p_act_note(v_me, 'storage-accept', v_id, v_name, 'ok',
                        CONCAT('recorded sha256 ', v_sha256, ' size ', v_size,
                               ' replaced by sha256 ', p_sha256, ' size ', p_size));
        COMMIT;
        SELECT 0 AS code;
    END IF;
END//

-- The damaged files, for administrators: set 1 code (0 rows follow; 1
-- p_signed is no active administrator); set 2 id, name, path, damaged_at
-- (UTC), sha256, size, found_sha256, found_size, most recently damaged
-- first, at most 1000.
CREATE PROCEDURE p_web_storage_damaged_list(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    IF NOT EXISTS (SELECT 1 FROM users
                   WHERE account = p_signed AND status = '100' AND role = 'admin') THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    SELECT 0 AS code;
    SELECT f.id, f.name, f.path, DATE_FORMAT(d.damaged_at, '%Y-%m-%d %H:%i:%s'), d.sha256,
           d.size, COALESCE(d.found_sha256, ''), COALESCE(d.found_size, -1)
        FROM file_digests d JOIN files f ON f.id = d.file_id
        WHERE d.damaged_at IS NOT NULL
        ORDER BY d.damaged_at DESC, f.id DESC
        LIMIT 1000;
END//

DELIMITER ;
