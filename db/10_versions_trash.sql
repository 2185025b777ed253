-- Optional: nothing a user does is final at once. A re-upload keeps the bytes
-- and details it replaces as a version; a removal moves the entry and its
-- bytes to the trash, from where it can be restored until the retention
-- purges it. The bytes of versions and trashed entries stay on the storage
-- root, renamed (never copied) to ".kept/<blob>"; these tables say what each
-- blob is. The service decides nothing here: who may restore or delete what
-- is decided by the procedures, like every other catalogue decision.
--
-- Without these objects a re-upload replaces and a removal deletes, as they
-- always did. Loading this file again changes nothing, and loading it into an
-- existing catalogue adds them in place. Times are the server's NOW(), like
-- files.mtime, so a version's times read like its entry's.
--
-- Result codes: 0 done, 1 no permission (or not signed in), 2 no such entry
-- or version, 3 the name is taken by another entry, 4 a malformed value, 5 an
-- SQL error rolled the change back.
SET NAMES utf8mb4;

-- The earlier versions of an entry. No foreign key on file_id: versions
-- follow their entry into the trash and back, and go when it is purged.
-- author is who uploaded these bytes (the entry's owner unless an
-- administrator replaced them); size and sha256 are NULL when never recorded.
CREATE TABLE IF NOT EXISTS file_versions (
    id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    file_id     BIGINT UNSIGNED NOT NULL,
    `blob`      CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
    name        VARCHAR(1024) NOT NULL DEFAULT '',
    title       VARCHAR(1024) NOT NULL DEFAULT '',
    `type`      VARCHAR(255)  NOT NULL DEFAULT '',
    product     VARCHAR(255)  NOT NULL DEFAULT '',
    ptype       VARCHAR(255)  NOT NULL DEFAULT '',
    version     VARCHAR(255)  NOT NULL DEFAULT '',
    svnpath     VARCHAR(2048) NOT NULL DEFAULT '',
    tester      VARCHAR(255)  NOT NULL DEFAULT '',
    `text`      VARCHAR(8000) NOT NULL DEFAULT '',
    author      VARCHAR(64)   NOT NULL DEFAULT '',
    mtime       DATETIME      NOT NULL,
    sha256      CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
    size        BIGINT UNSIGNED NULL DEFAULT NULL,
    replaced_at DATETIME      NOT NULL,
    replaced_by VARCHAR(64)   NOT NULL DEFAULT '',
    PRIMARY KEY (id),
    UNIQUE KEY uk_file_versions_blob (`blob`),
    KEY ix_file_versions_file (file_id, id),
    KEY ix_file_versions_replaced (replaced_at)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Who uploaded the current bytes of an entry, where that is not its owner
-- (an administrator's re-upload, a restored version of somebody else's).
CREATE TABLE IF NOT EXISTS file_authors (
    file_id BIGINT UNSIGNED NOT NULL,
    author  VARCHAR(64) NOT NULL,
    PRIMARY KEY (file_id),
    CONSTRAINT fk_file_authors_file FOREIGN KEY (file_id) REFERENCES files (id) ON DELETE CASCADE
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Removed entries, whole: the row as it was, its digest and author, and the
-- blob its bytes were renamed to. file_id keeps the entry's id, so a restore
-- gives it back its id, its versions and its place in the activity log.
CREATE TABLE IF NOT EXISTS trash (
    file_id    BIGINT UNSIGNED NOT NULL,
    `blob`     CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
    name       VARCHAR(1024) NOT NULL DEFAULT '',
    path       VARCHAR(1024) NOT NULL DEFAULT '',
    link       VARCHAR(512)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    title      VARCHAR(1024) NOT NULL DEFAULT '',
    `type`     VARCHAR(255)  NOT NULL DEFAULT '',
    product    VARCHAR(255)  NOT NULL DEFAULT '',
    ptype      VARCHAR(255)  NOT NULL DEFAULT '',
    version    VARCHAR(255)  NOT NULL DEFAULT '',
    svnpath    VARCHAR(2048) NOT NULL DEFAULT '',
    tester     VARCHAR(255)  NOT NULL DEFAULT '',
    `text`     VARCHAR(8000) NOT NULL DEFAULT '',
    uploader   VARCHAR(64)   NOT NULL,
    author     VARCHAR(64)   NOT NULL DEFAULT '',
    mtime      DATETIME      NOT NULL,
    sha256     CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
    size       BIGINT UNSIGNED NULL DEFAULT NULL,
    removed_at DATETIME      NOT NULL,
    removed_by VARCHAR(64)   NOT NULL DEFAULT '',
    PRIMARY KEY (file_id),
    UNIQUE KEY uk_trash_blob (`blob`),
    KEY ix_trash_uploader (uploader, removed_at),
    KEY ix_trash_removed (removed_at)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Periodic jobs that one instance of a cluster runs per interval: whoever
-- moves next_at (Unix seconds) forward runs the job.
CREATE TABLE IF NOT EXISTS maintenance_claims (
    name    VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
    next_at BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (name)
) ENGINE = InnoDB DEFAULT CHARSET = ascii;

INSERT IGNORE INTO menus (role, name, title, url, sort) VALUES
    ('admin', 'trash', '回收站', '/#/trash', 36),
    ('user', 'trash', '回收站', '/#/trash', 36);

DROP PROCEDURE IF EXISTS p_version_keep;
DROP PROCEDURE IF EXISTS p_version_author;
DROP PROCEDURE IF EXISTS p_kept_actor;
DROP PROCEDURE IF EXISTS p_web_upload_keep;
DROP PROCEDURE IF EXISTS p_web_versions;
DROP PROCEDURE IF EXISTS p_web_version_get;
DROP PROCEDURE IF EXISTS p_web_version_restore;
DROP PROCEDURE IF EXISTS p_web_version_delete;
DROP PROCEDURE IF EXISTS p_web_trash_file;
DROP PROCEDURE IF EXISTS p_web_trash_list;
DROP PROCEDURE IF EXISTS p_web_trash_get;
DROP PROCEDURE IF EXISTS p_web_trash_restore;
DROP PROCEDURE IF EXISTS p_web_trash_delete;
DROP PROCEDURE IF EXISTS p_web_trash_empty;
DROP PROCEDURE IF EXISTS p_trash_purge_rows;
DROP PROCEDURE IF EXISTS p_sys_versions_thin;
DROP PROCEDURE IF EXISTS p_sys_trash_purge;
DROP PROCEDURE IF EXISTS p_sys_kept_blobs;
DROP PROCEDURE IF EXISTS p_sys_kept_blob_known;
DROP PROCEDURE IF EXISTS p_sys_claim;

DELIMITER //

-- The signed-in account and its role; NULLs when it may not act.
CREATE PROCEDURE p_kept_actor(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT p_me    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT p_role  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    SELECT MAX(account), MAX(role) INTO p_me, p_role
        FROM users
        WHERE account = p_signed AND status = '100';
END//

-- Inside p_upload_entry's transaction, before entry p_id is overwritten: the
-- entry as it is becomes a version whose bytes go to blob p_blob.
CREATE PROCEDURE p_version_keep(
    IN p_id      BIGINT UNSIGNED,
    IN p_blob    TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_by      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT p_version BIGINT UNSIGNED)
    SQL SECURITY INVOKER
BEGIN
    INSERT INTO file_versions (file_id, `blob`, name, title, `type`, product, ptype, version,
                               svnpath, tester, `text`, author, mtime, sha256, size,
                               replaced_at, replaced_by)
        SELECT f.id, p_blob, f.name, f.title, f.`type`, f.product, f.ptype, f.version, f.svnpath,
               f.tester, f.`text`, COALESCE(a.author, f.uploader), f.mtime, d.sha256, d.size,
               NOW(), p_by
            FROM files f
            LEFT JOIN file_digests d ON d.file_id = f.id
            LEFT JOIN file_authors a ON a.file_id = f.id
            WHERE f.id = p_id;
    SET p_version = LAST_INSERT_ID();
END//

-- Entry p_id's current bytes were put there by p_author.
CREATE PROCEDURE p_version_author(
    IN p_id     BIGINT UNSIGNED,
    IN p_author VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    IF EXISTS (SELECT 1 FROM files WHERE id = p_id AND uploader = p_author) THEN
        DELETE FROM file_authors WHERE file_id = p_id;
    ELSE
        REPLACE INTO file_authors (file_id, author) VALUES (p_id, p_author);
    END IF;
END//

-- p_web_upload_commit, and a re-upload keeps what it replaces as a version
-- whose bytes the service renames to blob p_keep (32 lowercase hexadecimal
-- digits) once this commits. Set 1: code, id, kept (the version's id; 0 when
-- the name was new and nothing was kept).
CREATE PROCEDURE p_web_upload_keep(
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
    IN p_commit  TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_keep    TEXT CHARACTER SET ascii COLLATE ascii_bin)
    SQL SECURITY INVOKER
BEGIN
    CALL p_upload_entry(p_signed, p_name, p_path, p_link, p_title, p_type, p_product, p_ptype,
                        p_version, p_svnpath, p_tester, p_text, COALESCE(p_sha256, ''),
                        COALESCE(p_size, -1), COALESCE(p_commit, ''), COALESCE(p_keep, ''));
END//

-- Set 1: code, mayChange (1 for the owner and administrators), author of the
-- current bytes, mtime, size (-1 unknown). Set 2 (code 0 only): the versions
-- of entry p_id, newest first: id, name, author, mtime, replaced_at,
-- replaced_by, size (-1 unknown), sha256 ('' unknown). Any signed-in user
-- may read them, as any may read the entry.
CREATE PROCEDURE p_web_versions(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id    BIGINT UNSIGNED;
    DECLARE v_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    IF COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT MAX(id), MAX(uploader) INTO v_id, v_owner
            FROM files WHERE id = CAST(p_id AS UNSIGNED);
    END IF;
    IF v_id IS NULL THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    SELECT 0 AS code, (v_owner = v_me OR v_role = 'admin') AS may_change,
           COALESCE(a.author, f.uploader) AS author,
           DATE_FORMAT(f.mtime, '%Y-%m-%d %H:%i:%s') AS mtime,
           COALESCE(CAST(d.size AS SIGNED), -1) AS size
        FROM files f
        LEFT JOIN file_authors a ON a.file_id = f.id
        LEFT JOIN file_digests d ON d.file_id = f.id
        WHERE f.id = v_id;
    SELECT id, name, author, DATE_FORMAT(mtime, '%Y-%m-%d %H:%i:%s') AS mtime,
           DATE_FORMAT(replaced_at, '%Y-%m-%d %H:%i:%s') AS replaced_at, replaced_by,
           COALESCE(CAST(size AS SIGNED), -1) AS size, COALESCE(sha256, '') AS sha256
        FROM file_versions
        WHERE file_id = v_id
        ORDER BY id DESC;
END//

-- Set 1: code, file id, name, blob, size (-1 unknown), sha256, path and link
-- of the entry, may_change. Version p_version of an entry in the catalogue
-- (not in the trash); any signed-in user may read it.
CREATE PROCEDURE p_web_version_get(
    IN p_signed  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_version TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code, 0 AS file_id, '' AS name, '' AS `blob`, -1 AS size, '' AS sha256,
               '' AS path, '' AS link, 0 AS may_change;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_version REGEXP '^[0-9]{1,19}$', 0)
       OR NOT EXISTS (SELECT 1 FROM file_versions v JOIN files f ON f.id = v.file_id
                      WHERE v.id = CAST(p_version AS UNSIGNED)) THEN
        SELECT 2 AS code, 0 AS file_id, '' AS name, '' AS `blob`, -1 AS size, '' AS sha256,
               '' AS path, '' AS link, 0 AS may_change;
        LEAVE main;
    END IF;
    SELECT 0 AS code, f.id AS file_id, v.name, v.`blob`, COALESCE(CAST(v.size AS SIGNED), -1),
           COALESCE(v.sha256, ''), f.path, f.link, (f.uploader = v_me OR v_role = 'admin')
        FROM file_versions v JOIN files f ON f.id = v.file_id
        WHERE v.id = CAST(p_version AS UNSIGNED);
END//

-- Version p_version becomes its entry's current bytes and details; what was
-- current becomes a version whose bytes go to blob p_keep. p_blob is the
-- version's blob as the service read it (the bytes it is about to rename),
-- p_commit the commit that does it. The owner or an administrator may.
-- Set 1: code.
CREATE PROCEDURE p_web_version_restore(
    IN p_signed  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_version TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_blob    TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_keep    TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_commit  TEXT CHARACTER SET ascii COLLATE ascii_bin)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id    BIGINT UNSIGNED;
    DECLARE v_vid   BIGINT UNSIGNED;
    DECLARE v_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_name  VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_kept  BIGINT UNSIGNED;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        SELECT 5 AS code;
    END;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_version REGEXP '^[0-9]{1,19}$', 0)
       OR NOT COALESCE(p_keep REGEXP '^[0-9a-f]{32}$', 0)
       OR NOT COALESCE(p_commit REGEXP '^[0-9a-f]{32}$', 0) THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    SET v_vid = CAST(p_version AS UNSIGNED);

    START TRANSACTION;
    UPDATE search_gen SET gen = gen + 1 WHERE id = 1;
    SELECT f.id, f.uploader, f.name INTO v_id, v_owner, v_name
        FROM files f JOIN file_versions v ON v.file_id = f.id
        WHERE v.id = v_vid AND v.`blob` = p_blob
        FOR UPDATE;
    IF v_id IS NULL THEN
        ROLLBACK;
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    IF v_owner <> v_me AND v_role <> 'admin' THEN
        ROLLBACK;
        CALL p_act_note(v_me, 'restore-version', v_id, v_name, 'refused',
                        CONCAT('uploaded by ', v_owner));
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    CALL p_version_keep(v_id, p_keep, v_me, v_kept);
    UPDATE files f JOIN file_versions v ON v.id = v_vid
        SET f.name = v.name, f.title = v.title, f.`type` = v.`type`, f.product = v.product,
            f.ptype = v.ptype, f.version = v.version, f.svnpath = v.svnpath,
            f.tester = v.tester, f.`text` = v.`text`, f.mtime = NOW()
        WHERE f.id = v_id;
    DELETE FROM file_digests WHERE file_id = v_id;
    INSERT INTO file_digests (file_id, sha256, size, mtime_ns)
        SELECT v_id, sha256, size, 0 FROM file_versions WHERE id = v_vid AND sha256 IS NOT NULL;
    REPLACE INTO upload_commits (file_id, commit_id) VALUES (v_id, p_commit);
    REPLACE INTO file_authors (file_id, author)
        SELECT v_id, author FROM file_versions WHERE id = v_vid;
    DELETE FROM file_authors WHERE file_id = v_id AND author = v_owner;
    DELETE FROM file_versions WHERE id = v_vid;
    CALL p_files_reindex(v_id);
    CALL p_act_note(v_me, 'restore-version', v_id, v_name, 'ok',
                    CONCAT_WS('; ', IF(v_owner = v_me, NULL, CONCAT('uploaded by ', v_owner)),
                              CONCAT('version ', v_vid, ' restored'),
                              CONCAT('previous kept as version ', v_kept)));
    COMMIT;
    SELECT 0 AS code;
END//

-- Deletes version p_version for good. The owner or an administrator may.
-- Set 1: code, blob (the bytes the service then removes).
CREATE PROCEDURE p_web_version_delete(
    IN p_signed  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_version TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id    BIGINT UNSIGNED;
    DECLARE v_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_name  VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_blob  CHAR(32) CHARACTER SET ascii COLLATE ascii_bin;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        SELECT 5 AS code, '' AS `blob`;
    END;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code, '' AS `blob`;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_version REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code, '' AS `blob`;
        LEAVE main;
    END IF;
    START TRANSACTION;
    SELECT f.id, f.uploader, f.name, v.`blob` INTO v_id, v_owner, v_name, v_blob
        FROM file_versions v JOIN files f ON f.id = v.file_id
        WHERE v.id = CAST(p_version AS UNSIGNED)
        FOR UPDATE;
    IF v_id IS NULL THEN
        ROLLBACK;
        SELECT 2 AS code, '' AS `blob`;
        LEAVE main;
    END IF;
    IF v_owner <> v_me AND v_role <> 'admin' THEN
        ROLLBACK;
        CALL p_act_note(v_me, 'delete-version', v_id, v_name, 'refused',
                        CONCAT('uploaded by ', v_owner));
        SELECT 1 AS code, '' AS `blob`;
        LEAVE main;
    END IF;
    DELETE FROM file_versions WHERE id = CAST(p_version AS UNSIGNED);
    CALL p_act_note(v_me, 'delete-version', v_id, v_name, 'ok',
                    CONCAT_WS('; ', IF(v_owner = v_me, NULL, CONCAT('uploaded by ', v_owner)),
                              CONCAT('version ', p_version)));
    COMMIT;
    SELECT 0 AS code, v_blob AS `blob`;
END//

-- p_web_delfile's decision and answer, but the entry, its digest and its
-- author move to the trash, and the service renames its stored file to blob
-- p_blob once this commits. Set 1: code, path.
CREATE PROCEDURE p_web_trash_file(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_blob   TEXT CHARACTER SET ascii COLLATE ascii_bin)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id    BIGINT UNSIGNED;
    DECLARE v_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_path  VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_fname VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        SELECT 5 AS code, '' AS path;
    END;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code, '' AS path;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code, '' AS path;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_blob REGEXP '^[0-9a-f]{32}$', 0) THEN
        SELECT 5 AS code, '' AS path;
        LEAVE main;
    END IF;

    START TRANSACTION;
    UPDATE search_gen SET gen = gen + 1 WHERE id = 1;
    SELECT id, uploader, path, name INTO v_id, v_owner, v_path, v_fname
        FROM files
        WHERE id = CAST(p_id AS UNSIGNED)
        FOR UPDATE;
    IF v_id IS NULL THEN
        ROLLBACK;
        SELECT 2 AS code, '' AS path;
        LEAVE main;
    END IF;
    IF v_owner <> v_me AND v_role <> 'admin' THEN
        ROLLBACK;
        CALL p_act_note(v_me, 'remove', v_id, v_fname, 'refused',
                        CONCAT('uploaded by ', v_owner));
        SELECT 1 AS code, '' AS path;
        LEAVE main;
    END IF;
    INSERT INTO trash (file_id, `blob`, name, path, link, title, `type`, product, ptype, version,
                       svnpath, tester, `text`, uploader, author, mtime, sha256, size,
                       removed_at, removed_by)
        SELECT f.id, p_blob, f.name, f.path, f.link, f.title, f.`type`, f.product, f.ptype,
               f.version, f.svnpath, f.tester, f.`text`, f.uploader,
               COALESCE(a.author, f.uploader), f.mtime, d.sha256, d.size, NOW(), v_me
            FROM files f
            LEFT JOIN file_digests d ON d.file_id = f.id
            LEFT JOIN file_authors a ON a.file_id = f.id
            WHERE f.id = v_id;
    -- Its digest, author and search row go with it (foreign keys).
    DELETE FROM files WHERE id = v_id;
    CALL p_act_note(v_me, 'remove', v_id, v_fname, 'ok',
                    CONCAT_WS('; ', IF(v_owner = v_me, NULL, CONCAT('uploaded by ', v_owner)),
                              'to the trash'));
    COMMIT;
    SELECT 0 AS code, v_path AS path;
END//

-- Set 1: code, totalRows, pageid, pagesize (as p_web_page reads them). Set 2
-- (code 0): the trashed entries of the signed-in user, or, for an
-- administrator with p_all '1', everyone's; newest removal first: id, name,
-- title, uploader, mtime, removed_at, removed_by, size (-1 unknown),
-- versions.
CREATE PROCEDURE p_web_trash_list(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_all    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_page   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_size   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role   VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_every  INT DEFAULT 0;
    DECLARE v_page   BIGINT;
    DECLARE v_size   BIGINT;
    DECLARE v_total  BIGINT;
    DECLARE v_pages  BIGINT;
    DECLARE v_offset BIGINT;
    DECLARE v_count  BIGINT;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code, 0 AS totalRows, 0 AS pageid, 0 AS pagesize;
        LEAVE main;
    END IF;
    SET v_every = (v_role = 'admin' AND p_all = '1');
    CALL p_util_parse_int(p_page, v_page);
    CALL p_util_parse_int(p_size, v_size);
    SET v_size = IF(v_size < 1, 15, LEAST(v_size, 500));
    SET v_page = GREATEST(v_page, 1);
    SELECT COUNT(*) INTO v_total FROM trash WHERE v_every OR uploader = v_me;
    CALL p_util_page(v_page, v_size, v_total, v_pages, v_offset, v_count);
    SELECT 0 AS code, v_total AS totalRows, v_page AS pageid, v_size AS pagesize;
    SELECT t.file_id, t.name, t.title, t.uploader,
           DATE_FORMAT(t.mtime, '%Y-%m-%d %H:%i:%s') AS mtime,
           DATE_FORMAT(t.removed_at, '%Y-%m-%d %H:%i:%s') AS removed_at, t.removed_by,
           COALESCE(CAST(t.size AS SIGNED), -1) AS size,
           (SELECT COUNT(*) FROM file_versions v WHERE v.file_id = t.file_id) AS versions
        FROM trash t
        WHERE v_every OR t.uploader = v_me
        ORDER BY t.removed_at DESC, t.file_id DESC
        LIMIT v_offset, v_count;
END//

-- Set 1: code, name, path, link, blob, size (-1 unknown) of trashed entry
-- p_id, for its owner or an administrator; 2 when it is not in the trash.
CREATE PROCEDURE p_web_trash_get(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code, '' AS name, '' AS path, '' AS link, '' AS `blob`, -1 AS size;
        LEAVE main;
    END IF;
    IF COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT MAX(uploader) INTO v_owner FROM trash WHERE file_id = CAST(p_id AS UNSIGNED);
    END IF;
    IF v_owner IS NULL THEN
        SELECT 2 AS code, '' AS name, '' AS path, '' AS link, '' AS `blob`, -1 AS size;
        LEAVE main;
    END IF;
    IF v_owner <> v_me AND v_role <> 'admin' THEN
        SELECT 1 AS code, '' AS name, '' AS path, '' AS link, '' AS `blob`, -1 AS size;
        LEAVE main;
    END IF;
    SELECT 0 AS code, name, path, link, `blob`, COALESCE(CAST(size AS SIGNED), -1) AS size
        FROM trash WHERE file_id = CAST(p_id AS UNSIGNED);
END//

-- Puts trashed entry p_id back: under its own name, path and link, or (all
-- three given) under another name. p_blob is the entry's blob as the service
-- read it and p_commit the commit that renames it into place. The owner or
-- an administrator may. Set 1: code, owner (for code 3: who holds the name
-- now).
CREATE PROCEDURE p_web_trash_restore(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_name   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_path   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_link   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_blob   TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_commit TEXT CHARACTER SET ascii COLLATE ascii_bin)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me        VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role      VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id        BIGINT UNSIGNED;
    DECLARE v_owner     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_name      VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_link      VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_holder    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_duplicate INT DEFAULT 0;
    DECLARE CONTINUE HANDLER FOR 1062 SET v_duplicate = 1;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        SELECT 5 AS code, '' AS owner;
    END;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code, '' AS owner;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0)
       OR NOT COALESCE(p_commit REGEXP '^[0-9a-f]{32}$', 0) THEN
        SELECT 4 AS code, '' AS owner;
        LEAVE main;
    END IF;
    IF (COALESCE(p_name, '') = '') <> (COALESCE(p_path, '') = '')
       OR (COALESCE(p_name, '') = '') <> (COALESCE(p_link, '') = '') THEN
        SELECT 4 AS code, '' AS owner;
        LEAVE main;
    END IF;

    START TRANSACTION;
    UPDATE search_gen SET gen = gen + 1 WHERE id = 1;
    SELECT file_id, uploader, IF(COALESCE(p_name, '') = '', name, p_name),
           IF(COALESCE(p_link, '') = '', link, p_link)
        INTO v_id, v_owner, v_name, v_link
        FROM trash
        WHERE file_id = CAST(p_id AS UNSIGNED) AND `blob` = p_blob
        FOR UPDATE;
    IF v_id IS NULL THEN
        ROLLBACK;
        SELECT 2 AS code, '' AS owner;
        LEAVE main;
    END IF;
    IF v_owner <> v_me AND v_role <> 'admin' THEN
        ROLLBACK;
        CALL p_act_note(v_me, 'restore', v_id, v_name, 'refused', CONCAT('uploaded by ', v_owner));
        SELECT 1 AS code, '' AS owner;
        LEAVE main;
    END IF;
    INSERT INTO files (id, name, path, link, title, `type`, product, ptype, version, svnpath,
                       tester, `text`, uploader, mtime)
        SELECT file_id, v_name, IF(COALESCE(p_path, '') = '', path, p_path), v_link, title,
               `type`, product, ptype, version, svnpath, tester, `text`, uploader, mtime
            FROM trash WHERE file_id = v_id;
    IF v_duplicate = 1 THEN
        ROLLBACK;
        SELECT MAX(uploader) INTO v_holder FROM files WHERE link = v_link;
        SELECT 3 AS code, COALESCE(v_holder, '') AS owner;
        LEAVE main;
    END IF;
    INSERT INTO file_digests (file_id, sha256, size, mtime_ns)
        SELECT file_id, sha256, size, 0 FROM trash WHERE file_id = v_id AND sha256 IS NOT NULL;
    INSERT INTO file_authors (file_id, author)
        SELECT file_id, author FROM trash
            WHERE file_id = v_id AND author <> '' AND author <> uploader;
    REPLACE INTO upload_commits (file_id, commit_id) VALUES (v_id, p_commit);
    DELETE FROM trash WHERE file_id = v_id;
    CALL p_files_reindex(v_id);
    CALL p_act_note(v_me, 'restore', v_id, v_name, 'ok',
                    CONCAT_WS('; ', IF(v_owner = v_me, NULL, CONCAT('uploaded by ', v_owner)),
                              'from the trash'));
    COMMIT;
    SELECT 0 AS code, '' AS owner;
END//

-- Inside a transaction: deletes the trashed entries listed in the temporary
-- table trash_doomed (file_id) with their versions, and leaves in it the
-- blobs the service then removes (column blob).
CREATE PROCEDURE p_trash_purge_rows(
    IN p_by     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_detail VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    INSERT INTO trash_blobs (`blob`)
        SELECT t.`blob` FROM trash t JOIN trash_doomed d ON d.file_id = t.file_id;
    INSERT INTO trash_blobs (`blob`)
        SELECT v.`blob` FROM file_versions v JOIN trash_doomed d ON d.file_id = v.file_id;
    BEGIN
        -- A catalogue without the activity log (db/05) records nothing.
        DECLARE CONTINUE HANDLER FOR 1146 BEGIN END;
        INSERT INTO activity (at, account, client, action, file_id, file_name, outcome, detail)
            SELECT UTC_TIMESTAMP(6), p_by, LEFT(COALESCE(@act_client, ''), 64), 'purge',
                   t.file_id, t.name, 'ok', p_detail
                FROM trash t JOIN trash_doomed d ON d.file_id = t.file_id;
    END;
    DELETE v FROM file_versions v JOIN trash_doomed d ON d.file_id = v.file_id;
    DELETE t FROM trash t JOIN trash_doomed d ON d.file_id = t.file_id;
END//

-- Deletes trashed entry p_id (p_all '' ) for good, or the whole trash of the
-- signed-in user (p_id '' ), or for an administrator with p_all '1' everyone's.
-- Set 1: code, removed (entries). Set 2 (code 0): blob, the bytes the service
-- then removes.
CREATE PROCEDURE p_web_trash_delete(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_all    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_count BIGINT DEFAULT 0;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        SELECT 5 AS code, 0 AS removed;
    END;

    CALL p_kept_actor(p_signed, v_me, v_role);
    IF v_me IS NULL THEN
        SELECT 1 AS code, 0 AS removed;
        LEAVE main;
    END IF;
    CREATE TEMPORARY TABLE IF NOT EXISTS trash_doomed (file_id BIGINT UNSIGNED PRIMARY KEY);
    CREATE TEMPORARY TABLE IF NOT EXISTS trash_blobs (
        `blob` CHAR(32) CHARACTER SET ascii COLLATE ascii_bin PRIMARY KEY);
    DELETE FROM trash_doomed;
    DELETE FROM trash_blobs;

    START TRANSACTION;
    IF COALESCE(p_id, '') <> '' THEN
        IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
            ROLLBACK;
            SELECT 2 AS code, 0 AS removed;
            LEAVE main;
        END IF;
        SELECT MAX(uploader) INTO v_owner
            FROM trash WHERE file_id = CAST(p_id AS UNSIGNED) FOR UPDATE;
        IF v_owner IS NULL THEN
            ROLLBACK;
            SELECT 2 AS code, 0 AS removed;
            LEAVE main;
        END IF;
        IF v_owner <> v_me AND v_role <> 'admin' THEN
            ROLLBACK;
            SELECT 1 AS code, 0 AS removed;
            LEAVE main;
        END IF;
        INSERT INTO trash_doomed (file_id) VALUES (CAST(p_id AS UNSIGNED));
    ELSEIF v_role = 'admin' AND p_all = '1' THEN
        INSERT INTO trash_doomed (file_id) SELECT file_id FROM trash;
    ELSE
        -- Through the owner's index: only the caller's rows are locked, not
        -- everyone's that a restore elsewhere may be taking out.
        INSERT INTO trash_doomed (file_id) SELECT file_id FROM trash WHERE uploader = v_me;
    END IF;
    SELECT COUNT(*) INTO v_count FROM trash_doomed;
    CALL p_trash_purge_rows(v_me, IF(COALESCE(p_id, '') = '', 'trash emptied', 'deleted for good'));
    COMMIT;
    SELECT 0 AS code, v_count AS removed;
    SELECT `blob` FROM trash_blobs;
END//

-- The retention of versions. Of each entry's versions the newest p_keep_last
-- stay; beyond those, a version stays while it is younger than p_keep_days,
-- all of those replaced within the last day and, older than a day, the last
-- of each day. At most p_batch versions go per call. Set 1: blob of each
-- version deleted, the bytes the service then removes.
CREATE PROCEDURE p_sys_versions_thin(IN p_keep_last BIGINT, IN p_keep_days BIGINT,
                                     IN p_batch BIGINT)
    SQL SECURITY INVOKER
BEGIN
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;
    CREATE TEMPORARY TABLE IF NOT EXISTS versions_doomed (
        id     BIGINT UNSIGNED PRIMARY KEY,
        `blob` CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL);
    DELETE FROM versions_doomed;
    START TRANSACTION;
    INSERT INTO versions_doomed (id, `blob`)
        SELECT id, `blob`
            -- Only entries with more versions than always stay are ranked.
            FROM (SELECT v.id, v.`blob`, v.replaced_at,
                         ROW_NUMBER() OVER (PARTITION BY v.file_id ORDER BY v.id DESC) AS newest,
                         ROW_NUMBER() OVER (PARTITION BY v.file_id, DATE(v.replaced_at)
                                            ORDER BY v.id DESC) AS of_day
                      FROM file_versions v
                      JOIN (SELECT file_id FROM file_versions
                                GROUP BY file_id
                                HAVING COUNT(*) > GREATEST(p_keep_last, 0)) many
                        ON many.file_id = v.file_id) v
            WHERE newest > GREATEST(p_keep_last, 0)
              AND (replaced_at < NOW() - INTERVAL GREATEST(p_keep_days, 0) DAY
                   OR (replaced_at < NOW() - INTERVAL 1 DAY AND of_day > 1))
            ORDER BY id
            LIMIT p_batch;
    DELETE v FROM file_versions v JOIN versions_doomed d ON d.id = v.id;
    COMMIT;
    SELECT `blob` FROM versions_doomed;
END//

-- The retention of the trash: entries removed more than p_days ago go for
-- good with their versions, at most p_batch per call. Set 1: blob, the bytes
-- the service then removes.
CREATE PROCEDURE p_sys_trash_purge(IN p_days BIGINT, IN p_batch BIGINT)
    SQL SECURITY INVOKER
BEGIN
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;
    CREATE TEMPORARY TABLE IF NOT EXISTS trash_doomed (file_id BIGINT UNSIGNED PRIMARY KEY);
    CREATE TEMPORARY TABLE IF NOT EXISTS trash_blobs (
        `blob` CHAR(32) CHARACTER SET ascii COLLATE ascii_bin PRIMARY KEY);
    DELETE FROM trash_doomed;
    DELETE FROM trash_blobs;
    START TRANSACTION;
    INSERT INTO trash_doomed (file_id)
        SELECT file_id FROM trash
            WHERE removed_at < NOW() - INTERVAL GREATEST(p_days, 0) DAY
            ORDER BY removed_at
            LIMIT p_batch;
    CALL p_trash_purge_rows('', 'retention');
    COMMIT;
    SELECT `blob` FROM trash_blobs;
END//

-- Set 1: every blob the catalogue knows of (versions and trash).
CREATE PROCEDURE p_sys_kept_blobs()
    SQL SECURITY INVOKER
BEGIN
    SELECT `blob` FROM file_versions UNION ALL SELECT `blob` FROM trash;
END//

-- Set 1: known, 1 when a version or a trashed entry keeps its bytes under
-- blob p_blob. What recovery asks before it renames a stored file to it.
CREATE PROCEDURE p_sys_kept_blob_known(IN p_blob TEXT CHARACTER SET ascii COLLATE ascii_bin)
    SQL SECURITY INVOKER
BEGIN
    SELECT EXISTS (SELECT 1 FROM file_versions WHERE `blob` = p_blob)
           OR EXISTS (SELECT 1 FROM trash WHERE `blob` = p_blob) AS known;
END//

-- Set 1: claimed, 1 when the caller is the one to run job p_name now (and
-- the next run is due in p_seconds), 0 when another instance ran it less
-- than its interval ago.
CREATE PROCEDURE p_sys_claim(
    IN p_name    VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin,
    IN p_seconds BIGINT)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_now BIGINT DEFAULT UNIX_TIMESTAMP();
    INSERT IGNORE INTO maintenance_claims (name, next_at) VALUES (p_name, 0);
    UPDATE maintenance_claims
        SET next_at = v_now + GREATEST(p_seconds, 1)
        WHERE name = p_name AND next_at <= v_now;
    SELECT ROW_COUNT() > 0 AS claimed;
END//

-- Set 1: every blob the catalogue keeps bytes under and what it is, for
-- verify and backup: blob, kind ('version' or 'trash'), file_id (the
-- entry's id), version_id (0 for a trashed entry), sha256 ('' when never
-- recorded), size (-1 when never recorded). In blob order.
DROP PROCEDURE IF EXISTS p_sys_kept_list//
CREATE PROCEDURE p_sys_kept_list()
    SQL SECURITY INVOKER
BEGIN
    SELECT `blob`, 'version' AS kind, file_id, id AS version_id, COALESCE(sha256, '') AS sha256,
           COALESCE(CAST(size AS SIGNED), -1) AS size
        FROM file_versions
    UNION ALL
    SELECT `blob`, 'trash', file_id, 0, COALESCE(sha256, ''), COALESCE(CAST(size AS SIGNED), -1)
        FROM trash
    ORDER BY 1;
END//

DELIMITER ;
