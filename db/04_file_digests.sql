-- Optional: the SHA-256 of every stored file, recorded by the service while
-- the bytes stream in and returned on download. The service works without
-- these objects (no digests then); loading this file again changes nothing,
-- and loading it into an existing catalogue adds them in place.
SET NAMES utf8mb4;

-- One row per catalogue entry; it goes with its entry. size and mtime_ns are
-- the stored file's as it was hashed, so a file replaced behind the
-- catalogue's back is noticed instead of answered with a stale digest.
CREATE TABLE IF NOT EXISTS file_digests (
    file_id  BIGINT UNSIGNED NOT NULL,
    sha256   CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
    size     BIGINT UNSIGNED NOT NULL,
    mtime_ns BIGINT NOT NULL,
    recorded DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (file_id),
    CONSTRAINT fk_file_digests_file FOREIGN KEY (file_id) REFERENCES files (id) ON DELETE CASCADE
) ENGINE = InnoDB DEFAULT CHARSET = ascii;

DROP PROCEDURE IF EXISTS p_web_set_file_digest;
DROP PROCEDURE IF EXISTS p_web_get_file_digest;
DROP PROCEDURE IF EXISTS p_sys_list_stored_files;
DROP PROCEDURE IF EXISTS p_web_file_digest;

DELIMITER //

-- Records the digest of entry p_id's stored file. Code 0 done; 2 unknown
-- entry; 4 not a digest (64 lowercase hexadecimal digits) or a negative size.
CREATE PROCEDURE p_web_set_file_digest(
    IN p_id     BIGINT,
    IN p_sha256 TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_size   BIGINT,
    IN p_mtime  BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    IF p_sha256 IS NULL OR p_sha256 NOT REGEXP '^[0-9a-f]{64}$' OR p_size IS NULL
       OR p_size < 0 OR p_mtime IS NULL THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM files WHERE id = p_id) THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    INSERT INTO file_digests (file_id, sha256, size, mtime_ns)
        VALUES (p_id, p_sha256, p_size, p_mtime)
        ON DUPLICATE KEY UPDATE sha256 = VALUES(sha256), size = VALUES(size),
                                mtime_ns = VALUES(mtime_ns), recorded = CURRENT_TIMESTAMP;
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
-- user may read every entry, so every one may read its digest.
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
    END IF;
END//

-- Every entry with its stored path and recorded digest ('' and -1 when none),
-- for the storage scrub.
CREATE PROCEDURE p_sys_list_stored_files()
    SQL SECURITY INVOKER
BEGIN
    SELECT f.id, f.path, COALESCE(d.sha256, ''), COALESCE(d.size, -1)
        FROM files f LEFT JOIN file_digests d ON d.file_id = f.id
        ORDER BY f.id;
END//

DELIMITER ;
