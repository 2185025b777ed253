-- Optional: uploads that survive a crash between the catalogue and the disk.
-- The service writes an intent record beside the staged bytes, asks the
-- catalogue here, and only then renames the bytes into place; a crash in
-- between leaves the intent, and whoever finds it asks which commit the
-- entry's bytes belong to. Without these objects the service still writes its
-- intents and decides by the entry's existence alone (a new name is finished,
-- a re-upload keeps its old bytes). Loading this file again changes nothing,
-- and loading it into an existing catalogue adds them in place.
SET NAMES utf8mb4;

-- The commit whose bytes an entry's stored file holds, one row per entry; it
-- goes with its entry.
CREATE TABLE IF NOT EXISTS upload_commits (
    file_id   BIGINT UNSIGNED NOT NULL,
    commit_id CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
    PRIMARY KEY (file_id),
    CONSTRAINT fk_upload_commits_file FOREIGN KEY (file_id) REFERENCES files (id)
        ON DELETE CASCADE
) ENGINE = InnoDB DEFAULT CHARSET = ascii;

DROP PROCEDURE IF EXISTS p_web_upload_commit;
DROP PROCEDURE IF EXISTS p_sys_upload_commit_of;

DELIMITER //

-- p_web_upload's twelve arguments, then the SHA-256 (64 lowercase hexadecimal
-- digits) and size of the bytes, and the commit (32 lowercase hexadecimal
-- digits) that will put them in place; all recorded with the entry in one
-- transaction. Set 1: code, id as p_web_upload answers (4 also for a malformed
-- digest, size or commit).
CREATE PROCEDURE p_web_upload_commit(
    IN p_signed  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_name    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_path    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_link    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_title   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_type    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_product TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_ptype   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_version TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_svnpath TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_tester  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_text    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_sha256  TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_size    BIGINT,
    IN p_commit  TEXT CHARACTER SET ascii COLLATE ascii_bin)
    SQL SECURITY INVOKER
BEGIN
    CALL p_upload_entry(p_signed, p_name, p_path, p_link, p_title, p_type, p_product, p_ptype,
                        p_version, p_svnpath, p_tester, p_text, COALESCE(p_sha256, ''),
                        COALESCE(p_size, -1), COALESCE(p_commit, ''), NULL);
END//

-- Set 1: id, commit_id of the entry under p_link (commit_id '' when its bytes
-- came by no recorded commit); no row when there is no such entry. For the
-- service's recovery only: it names no account.
CREATE PROCEDURE p_sys_upload_commit_of(
    IN p_link TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    SELECT f.id, COALESCE(c.commit_id, '')
        FROM files f LEFT JOIN upload_commits c ON c.file_id = f.id
        WHERE f.link = p_link;
END//

DELIMITER ;
