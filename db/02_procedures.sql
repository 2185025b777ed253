-- Varnelo catalogue database: the stored procedures the service calls, and the
-- few helpers they share. Every permission decision, all paging arithmetic and
-- every total is made here; the service only passes values through.
--
-- Conventions kept by every procedure:
-- * The first argument is the signed-in account. An account that is unknown
--   or whose status is not '100' may do nothing: result code 1, or totals 0
--   and no rows, or no row at all.
-- * Result code 0 means done; 1 no permission; 2 unknown account or entry;
--   3 unknown role; 4 a value this database cannot hold; 5 rolled back.
-- * Caller values are only ever bound, compared and stored, never built into
--   statement text.
-- * Parameters and variables name their collation, so the procedures behave
--   the same whatever the default collation of the database they live in.
SET NAMES utf8mb4;

DROP PROCEDURE IF EXISTS p_util_parse_int;
DROP PROCEDURE IF EXISTS p_util_page;
DROP PROCEDURE IF EXISTS p_files_reindex;
DROP PROCEDURE IF EXISTS p_act_note;
DROP PROCEDURE IF EXISTS p_sys_login;
DROP PROCEDURE IF EXISTS p_sys_add_user;
DROP PROCEDURE IF EXISTS p_sys_change_user;
DROP PROCEDURE IF EXISTS p_sys_get_user_info;
DROP PROCEDURE IF EXISTS p_sys_bootstrap_admin;
DROP PROCEDURE IF EXISTS p_web_upload;
DROP PROCEDURE IF EXISTS p_upload_entry;
DROP PROCEDURE IF EXISTS p_web_get_link_file;
DROP PROCEDURE IF EXISTS p_web_get_finfo;
DROP PROCEDURE IF EXISTS p_web_change_file;
DROP PROCEDURE IF EXISTS p_web_delfile;
DROP PROCEDURE IF EXISTS p_web_page;
DROP PROCEDURE IF EXISTS p_search_cache_put;
DROP PROCEDURE IF EXISTS p_search_rarest;
DROP PROCEDURE IF EXISTS p_search_words;
DROP TRIGGER IF EXISTS t_files_insert_gen;
DROP TRIGGER IF EXISTS t_files_update_gen;
DROP TRIGGER IF EXISTS t_files_delete_gen;
DROP TRIGGER IF EXISTS t_files_search_insert_gen;
DROP TRIGGER IF EXISTS t_files_search_update_gen;
DROP TRIGGER IF EXISTS t_files_search_delete_gen;

DELIMITER //

-- Records an action in the activity log (db/05_activity.sql) when this
-- database keeps one; without it the action is simply not recorded. Called
-- inside the change's own transaction, so the record commits or rolls back
-- with it. The service names the client's address in @act_client.
CREATE PROCEDURE p_act_note(
    IN p_account VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_action  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_file_id BIGINT UNSIGNED,
    IN p_name    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_outcome VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_detail  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    DECLARE CONTINUE HANDLER FOR 1305, 1146 BEGIN END;
    CALL p_act_record(p_account, LEFT(COALESCE(@act_client, ''), 64), p_action, p_file_id,
                      p_name, p_outcome, p_detail);
END//

-- A page number or size sent as text: an optional sign and decimal digits,
-- blanks around allowed; anything else reads as 0. Numbers too long for
-- BIGINT read as the largest (or smallest) value the paging still handles.
CREATE PROCEDURE p_util_parse_int(
    IN  p_text  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT p_value BIGINT)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_text   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_digits TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_sign   BIGINT DEFAULT 1;

    SET v_text = TRIM(COALESCE(p_text, ''));
    SET p_value = 0;
    IF v_text REGEXP '^[+-]?[0-9]+$' THEN
        IF LEFT(v_text, 1) = '-' THEN
            SET v_sign = -1;
        END IF;
        IF LEFT(v_text, 1) IN ('+', '-') THEN
            SET v_text = SUBSTRING(v_text, 2);
        END IF;
        SET v_digits = TRIM(LEADING '0' FROM v_text);
        IF CHAR_LENGTH(v_digits) > 18 THEN
            SET p_value = v_sign * 999999999999999999;
        ELSEIF v_digits <> '' THEN
            SET p_value = v_sign * CAST(v_digits AS SIGNED);
        END IF;
    END IF;
END//

-- Pages for p_total rows, and the window of the page p_page (already at
-- least 1) of size p_size (already 1..500). A page past the end is empty.
CREATE PROCEDURE p_util_page(
    IN  p_page   BIGINT,
    IN  p_size   BIGINT,
    IN  p_total  BIGINT,
    OUT p_pages  BIGINT,
    OUT p_offset BIGINT,
    OUT p_count  BIGINT)
    SQL SECURITY INVOKER
BEGIN
    SET p_pages = (p_total + p_size - 1) DIV p_size;
    IF p_page > p_pages THEN
        SET p_offset = 0, p_count = 0;
    ELSE
        SET p_offset = (p_page - 1) * p_size, p_count = p_size;
    END IF;
END//

-- Brings the search row of one entry in line with the entry: called by every
-- procedure that writes files, inside its transaction. An existing row is
-- updated in place, so that the search index (db/03_search_index.sql) only
-- takes what changed in the text.
CREATE PROCEDURE p_files_reindex(IN p_id BIGINT UNSIGNED)
    SQL SECURITY INVOKER
BEGIN
    IF NOT EXISTS (SELECT 1 FROM files WHERE id = p_id) THEN
        DELETE FROM files_search WHERE id = p_id;
    ELSEIF EXISTS (SELECT 1 FROM files_search WHERE id = p_id) THEN
        UPDATE files_search s
            JOIN files f ON f.id = s.id
            SET s.mtime = f.mtime,
                s.hay = CAST(LOWER(CONCAT_WS(' ', f.name, f.title, f.`type`, f.product, f.ptype,
                                             f.version, f.tester, f.`text`)) AS BINARY)
            WHERE s.id = p_id;
    ELSE
        INSERT INTO files_search (mtime, id, hay)
            SELECT mtime, id,
                   CAST(LOWER(CONCAT_WS(' ', name, title, `type`, product, ptype, version,
                                        tester, `text`)) AS BINARY)
            FROM files
            WHERE id = p_id;
    END IF;
END//

-- Set 1: code, name, role, icon. Set 2: the menus of the user's role.
-- Set 3: the user's role names. A refused login tells nothing about the
-- account: code 1, empty texts and empty sets, whatever the reason.
CREATE PROCEDURE p_sys_login(
    IN p_account TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_md5     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_found  INT DEFAULT 0;
    DECLARE v_name   VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role   VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_status VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_salt   VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_hash   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_icon   VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_given  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

    SELECT COUNT(*), MAX(name), MAX(role), MAX(status), MAX(salt), MAX(password), MAX(icon)
        INTO v_found, v_name, v_role, v_status, v_salt, v_hash, v_icon
        FROM users
        WHERE account = p_account;
    -- Hash also for an unknown account, so that both refusals cost the same.
    SET v_given = SHA2(CONCAT(COALESCE(v_salt, ''), LOWER(COALESCE(p_md5, ''))), 256);

    IF v_found = 1 AND v_status = '100' AND v_given = v_hash THEN
        SELECT 0 AS code, v_name AS name, v_role AS role, v_icon AS icon;
        SELECT m.name, m.title, m.url FROM menus m WHERE m.role = v_role ORDER BY m.sort, m.id;
        SELECT r.name AS role FROM roles r WHERE r.name = v_role;
    ELSE
        SELECT 1 AS code, '' AS name, '' AS role, '' AS icon;
        SELECT m.name, m.title, m.url FROM menus m WHERE 1 = 0;
        SELECT r.name AS role FROM roles r WHERE 1 = 0;
    END IF;
END//

-- Set 1: code. Only administrators add users; an empty role means 'user'.
-- 2: the account exists; 3: unknown role; 4: empty account or password,
-- white space around the account, or a value longer than its column.
CREATE PROCEDURE p_sys_add_user(
    IN p_signed   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_account  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_name     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_depart   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_password TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_role     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_admin     INT DEFAULT 0;
    DECLARE v_role      TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_salt      CHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_duplicate INT DEFAULT 0;
    DECLARE CONTINUE HANDLER FOR 1062 SET v_duplicate = 1;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SELECT COUNT(*) INTO v_admin
        FROM users
        WHERE account = p_signed AND status = '100' AND role = 'admin';
    IF v_admin = 0 THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;

    SET v_role = COALESCE(NULLIF(p_role, ''), 'user');
    IF COALESCE(p_account, '') = '' OR COALESCE(p_password, '') = ''
       OR CHAR_LENGTH(p_account) <> CHAR_LENGTH(TRIM(p_account)) OR CHAR_LENGTH(p_account) > 64
       OR CHAR_LENGTH(COALESCE(p_name, '')) > 128 OR CHAR_LENGTH(COALESCE(p_depart, '')) > 128 THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM roles WHERE name = v_role) THEN
        SELECT 3 AS code;
        LEAVE main;
    END IF;
    IF EXISTS (SELECT 1 FROM users WHERE account = p_account) THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;

    SET v_salt = LOWER(HEX(RANDOM_BYTES(16)));
    START TRANSACTION;
    INSERT INTO users (account, name, depart, role, status, salt, password)
        VALUES (p_account, COALESCE(p_name, ''), COALESCE(p_depart, ''), v_role, '100', v_salt,
                SHA2(CONCAT(v_salt, MD5(p_password)), 256));
    -- Lost a race with another addition of the same account.
    IF v_duplicate = 1 THEN
        ROLLBACK;
        SELECT 2 AS code;
    ELSE
        CALL p_act_note(p_signed, 'user-add', NULL, '', 'ok',
                        CONCAT('user ', p_account, ', role ', v_role));
        COMMIT;
        SELECT 0 AS code;
    END IF;
END//

-- Set 1: code. Two forms: a password change (p_password not empty; the other
-- values NULL) and a data change (p_password empty). Everybody may change
-- their own name, department and password; only administrators change other
-- users, and only they change a role or a status, never their own: a role or
-- status sent by anyone else is ignored, so nobody promotes or unlocks
-- themselves and the acting administrator always stays one. An empty or NULL
-- value keeps the current one. p_unused is part of the call and means nothing.
-- 1: not allowed; 2: unknown account; 3: unknown role; 4: value too long.
CREATE PROCEDURE p_sys_change_user(
    IN p_signed   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_account  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_name     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_unused   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_password TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_depart   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_status   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_role     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me_id     INT UNSIGNED;
    DECLARE v_me_role   VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_target_id INT UNSIGNED;
    DECLARE v_admin     INT DEFAULT 0;
    DECLARE v_name      TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_depart    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_status    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_role      TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_salt      CHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_target    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_changes   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SELECT MAX(id), MAX(role) INTO v_me_id, v_me_role
        FROM users
        WHERE account = p_signed AND status = '100';
    IF v_me_id IS NULL THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    SET v_admin = (v_me_role = 'admin');

    SELECT MAX(id) INTO v_target_id
        FROM users
        WHERE account = COALESCE(NULLIF(p_account, ''), p_signed);
    -- A user learns nothing about other accounts, not even whether they exist.
    IF NOT v_admin AND (v_target_id IS NULL OR v_target_id <> v_me_id) THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    IF v_target_id IS NULL THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;

    SET v_name = NULLIF(p_name, ''), v_depart = NULLIF(p_depart, '');
    IF v_admin AND v_target_id <> v_me_id THEN
        SET v_status = NULLIF(p_status, ''), v_role = NULLIF(p_role, '');
    END IF;
    IF CHAR_LENGTH(COALESCE(v_name, '')) > 128 OR CHAR_LENGTH(COALESCE(v_depart, '')) > 128
       OR CHAR_LENGTH(COALESCE(v_status, '')) > 16 THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    IF v_role IS NOT NULL AND NOT EXISTS (SELECT 1 FROM roles WHERE name = v_role) THEN
        SELECT 3 AS code;
        LEAVE main;
    END IF;

    START TRANSACTION;
    -- What changes, named for the activity log (never the values of a
    -- password).
    SELECT account,
           CONCAT_WS(', ',
                     IF(COALESCE(p_password, '') <> '', 'password', NULL),
                     IF(v_name IS NOT NULL AND v_name <> name, 'name', NULL),
                     IF(v_depart IS NOT NULL AND v_depart <> depart, 'department', NULL),
                     IF(v_status IS NOT NULL AND v_status <> status,
                        CONCAT('status ', status, ' -> ', v_status), NULL),
                     IF(v_role IS NOT NULL AND v_role <> role,
                        CONCAT('role ', role, ' -> ', v_role), NULL))
        INTO v_target, v_changes
        FROM users
        WHERE id = v_target_id
        FOR UPDATE;
    IF COALESCE(p_password, '') <> '' THEN
        SET v_salt = LOWER(HEX(RANDOM_BYTES(16)));
        UPDATE users
            SET salt = v_salt, password = SHA2(CONCAT(v_salt, MD5(p_password)), 256)
            WHERE id = v_target_id;
    END IF;
    UPDATE users
        SET name = COALESCE(v_name, name),
            depart = COALESCE(v_depart, depart),
            status = COALESCE(v_status, status),
            role = COALESCE(v_role, role)
        WHERE id = v_target_id;
    CALL p_act_note(p_signed, 'user-change', NULL, '', 'ok',
                    CONCAT('user ', v_target, ': ', IF(v_changes = '', 'nothing', v_changes)));
    COMMIT;
    SELECT 0 AS code;
END//

-- Set 1: pageid, pagesize, totalPage, totalRows (the values used). Set 2:
-- account, name, role, depart, status, time, in order of creation.
-- p_account '' lists everybody for an administrator and only the caller for
-- anybody else; a named account is shown to an administrator, or to its owner.
CREATE PROCEDURE p_sys_get_user_info(
    IN p_signed   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_account  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_pageid   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_pagesize TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_page    BIGINT;
    DECLARE v_size    BIGINT;
    DECLARE v_pages   BIGINT;
    DECLARE v_offset  BIGINT;
    DECLARE v_count   BIGINT;
    DECLARE v_total   BIGINT DEFAULT 0;
    DECLARE v_me_id   INT UNSIGNED;
    DECLARE v_me_role VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    -- Rows shown: all (NULL with v_any = 1), one user (v_only), or none.
    DECLARE v_any     INT DEFAULT 0;
    DECLARE v_only    INT UNSIGNED;

    CALL p_util_parse_int(p_pageid, v_page);
    CALL p_util_parse_int(p_pagesize, v_size);
    IF v_size < 1 THEN
        SET v_size = 15;
    ELSEIF v_size > 500 THEN
        SET v_size = 500;
    END IF;
    IF v_page < 1 THEN
        SET v_page = 1;
    END IF;

    SELECT MAX(id), MAX(role) INTO v_me_id, v_me_role
        FROM users
        WHERE account = p_signed AND status = '100';
    IF v_me_id IS NOT NULL THEN
        IF COALESCE(p_account, '') = '' THEN
            IF v_me_role = 'admin' THEN
                SET v_any = 1;
            ELSE
                SET v_only = v_me_id;
            END IF;
        ELSE
            SELECT MAX(id) INTO v_only FROM users WHERE account = p_account;
            IF v_me_role <> 'admin' AND v_only <> v_me_id THEN
                SET v_only = NULL;
            END IF;
        END IF;
    END IF;

    SELECT COUNT(*) INTO v_total FROM users WHERE v_any = 1 OR id = v_only;
    CALL p_util_page(v_page, v_size, v_total, v_pages, v_offset, v_count);

    SELECT v_page AS pageid, v_size AS pagesize, v_pages AS totalPage, v_total AS totalRows;
    SELECT account, name, role, depart, status,
           DATE_FORMAT(created, '%Y-%m-%d %H:%i:%s') AS `time`
        FROM users
        WHERE v_any = 1 OR id = v_only
        ORDER BY id
        LIMIT v_offset, v_count;
END//

-- Set 1: code. Creates the administrator p_account with the clear-text
-- password p_password unless the account exists (2). Used only to set up a
-- new database; never called by the service.
CREATE PROCEDURE p_sys_bootstrap_admin(
    IN p_account  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_password TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_salt      CHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_duplicate INT DEFAULT 0;
    DECLARE CONTINUE HANDLER FOR 1062 SET v_duplicate = 1;

    IF COALESCE(p_account, '') = '' OR COALESCE(p_password, '') = ''
       OR CHAR_LENGTH(p_account) > 64 THEN
        SELECT 4 AS code;
        LEAVE main;
    END IF;
    SET v_salt = LOWER(HEX(RANDOM_BYTES(16)));
    INSERT INTO users (account, name, depart, role, status, salt, password)
        VALUES (p_account, '管理员', '', 'admin', '100', v_salt,
                SHA2(CONCAT(v_salt, MD5(p_password)), 256));
    IF v_duplicate = 1 THEN
        SELECT 2 AS code;
    ELSE
        SELECT 0 AS code;
    END IF;
END//

-- Set 1: code, id. Registers an upload under its link. A second upload of the
-- same link updates that entry, which only its uploader or an administrator
-- may do (1 otherwise); the uploader stays the first one, and an empty text
-- keeps the current value. 4: empty name, path or link. An SQL error (a value
-- longer than its column) rolls back and is passed on to the caller.
CREATE PROCEDURE p_web_upload(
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
    IN p_text    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    CALL p_upload_entry(p_signed, p_name, p_path, p_link, p_title, p_type, p_product, p_ptype,
                        p_version, p_svnpath, p_tester, p_text, NULL, NULL, NULL, NULL);
END//

-- p_web_upload, and with p_commit also what the bytes are, in the entry's own
-- transaction: their digest and size (file_digests, db/04) and the commit
-- that stores them (upload_commits, db/09). The service renames the bytes into
-- place only after this commit, so after a crash in between, the commit id is
-- how it tells whether the entry it finds is the one those bytes belong to.
CREATE PROCEDURE p_upload_entry(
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
main: BEGIN
    DECLARE v_me        VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_me_role   VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id        BIGINT UNSIGNED;
    DECLARE v_owner     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_duplicate INT DEFAULT 0;
    DECLARE v_attempt   INT DEFAULT 0;
    DECLARE v_exists    BIGINT DEFAULT 0;
    DECLARE v_new       INT DEFAULT 0;
    DECLARE v_kept      BIGINT UNSIGNED DEFAULT 0;
    DECLARE CONTINUE HANDLER FOR 1062 SET v_duplicate = 1;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SELECT MAX(account), MAX(role) INTO v_me, v_me_role
        FROM users
        WHERE account = p_signed AND status = '100';
    IF v_me IS NULL THEN
        SELECT 1 AS code, 0 AS id;
        LEAVE main;
    END IF;
    IF COALESCE(p_name, '') = '' OR COALESCE(p_path, '') = '' OR COALESCE(p_link, '') = '' THEN
        SELECT 4 AS code, 0 AS id;
        LEAVE main;
    END IF;
    IF p_commit IS NOT NULL AND (COALESCE(p_commit REGEXP '^[0-9a-f]{32}$', 0) = 0
                                 OR COALESCE(p_sha256 REGEXP '^[0-9a-f]{64}$', 0) = 0
                                 OR COALESCE(p_size, -1) < 0) THEN
        SELECT 4 AS code, 0 AS id;
        LEAVE main;
    END IF;
    IF p_keep IS NOT NULL AND (p_commit IS NULL
                               OR COALESCE(p_keep REGEXP '^[0-9a-f]{32}$', 0) = 0) THEN
        SELECT 4 AS code, 0 AS id;
        LEAVE main;
    END IF;

    -- Nothing is read inside the transaction before a new link is inserted:
    -- a read there takes a shared lock on the gap where the link goes, and
    -- two first uploads of different names falling into one gap would then
    -- deadlock on their inserts. Whether the link exists is read before the
    -- transaction (a plain read, no locks); a link that turns out to be taken
    -- (an insert finds the duplicate) rolls back, which drops the shared lock
    -- the duplicate check left, and takes the update path on the next
    -- attempt, so two first uploads of one name cannot deadlock either.
    SELECT COUNT(*) INTO v_exists FROM files WHERE link = p_link;
    attempt: LOOP
        SET v_attempt = v_attempt + 1;
        IF v_attempt > 4 THEN
            SELECT 5 AS code, 0 AS id;
            LEAVE main;
        END IF;
        START TRANSACTION;
        -- The generation row first: every change of the catalogue queues there,
        -- so writers never lock entries and search rows in different orders.
        UPDATE search_gen SET gen = gen + 1 WHERE id = 1;
        IF v_exists = 0 THEN
            SET v_duplicate = 0;
            INSERT INTO files (name, path, link, title, `type`, product, ptype, version, svnpath,
                               tester, `text`, uploader, mtime)
                VALUES (p_name, p_path, p_link, COALESCE(p_title, ''), COALESCE(p_type, ''),
                        COALESCE(p_product, ''), COALESCE(p_ptype, ''), COALESCE(p_version, ''),
                        COALESCE(p_svnpath, ''), COALESCE(p_tester, ''), COALESCE(p_text, ''),
                        v_me, NOW());
            IF v_duplicate = 0 THEN
                SET v_id = LAST_INSERT_ID(), v_new = 1, v_owner = v_me;
                LEAVE attempt;
            END IF;
            ROLLBACK;
            SET v_exists = 1;
            ITERATE attempt;
        END IF;

        SET v_id = NULL;
        SELECT id, uploader INTO v_id, v_owner
            FROM files
            WHERE link = p_link
            FOR UPDATE;
        IF v_id IS NULL THEN
            -- Removed in the meantime: register it anew.
            ROLLBACK;
            SET v_exists = 0;
            ITERATE attempt;
        END IF;
        IF v_owner <> v_me AND v_me_role <> 'admin' THEN
            ROLLBACK;
            CALL p_act_note(v_me, 're-upload', v_id, p_name, 'refused',
                            CONCAT('uploaded by ', v_owner));
            SELECT 1 AS code, 0 AS id;
            LEAVE main;
        END IF;
        IF p_keep IS NOT NULL THEN
            -- The bytes being replaced stay as a version (db/10), under the
            -- name the service renames them to once this commits.
            CALL p_version_keep(v_id, p_keep, v_me, v_kept);
        END IF;
        UPDATE files
            SET name = p_name,
                path = p_path,
                title = COALESCE(NULLIF(p_title, ''), title),
                `type` = COALESCE(NULLIF(p_type, ''), `type`),
                product = COALESCE(NULLIF(p_product, ''), product),
                ptype = COALESCE(NULLIF(p_ptype, ''), ptype),
                version = COALESCE(NULLIF(p_version, ''), version),
                svnpath = COALESCE(NULLIF(p_svnpath, ''), svnpath),
                tester = COALESCE(NULLIF(p_tester, ''), tester),
                `text` = COALESCE(NULLIF(p_text, ''), `text`),
                mtime = NOW()
            WHERE id = v_id;
        LEAVE attempt;
    END LOOP;
    CALL p_files_reindex(v_id);
    CALL p_act_note(v_me, IF(v_new = 1, 'upload', 're-upload'), v_id, p_name, 'ok',
                    CONCAT_WS('; ', IF(v_owner = v_me, NULL, CONCAT('uploaded by ', v_owner)),
                              IF(v_kept = 0, NULL, CONCAT('previous kept as version ', v_kept))));
    IF p_keep IS NOT NULL THEN
        CALL p_version_author(v_id, v_me);
    END IF;
    IF p_commit IS NOT NULL THEN
        -- REPLACE, not an update: whatever else was known of the old bytes
        -- (a damage found in them) goes with them.
        REPLACE INTO file_digests (file_id, sha256, size, mtime_ns)
            VALUES (v_id, p_sha256, p_size, 0);
        REPLACE INTO upload_commits (file_id, commit_id) VALUES (v_id, p_commit);
    END IF;
    COMMIT;
    IF p_keep IS NULL THEN
        SELECT 0 AS code, v_id AS id;
    ELSE
        -- kept: the version the replaced bytes became (0: a new name).
        SELECT 0 AS code, v_id AS id, v_kept AS kept;
    END IF;
END//

-- Set 1: id, name of the entry registered under p_link; no row if none.
CREATE PROCEDURE p_web_get_link_file(
    IN p_link TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    SELECT id, name FROM files WHERE link = p_link;
END//

-- Set 1: name, path, title, type, product, uploader, mtime, ptype, version,
-- svnpath, tester, text of one entry (no row if unknown). Set 2: text, link of
-- the other entries of the same product, newest first, at most 30; text is
-- the title, or the file name when there is no title.
CREATE PROCEDURE p_web_get_finfo(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_id      BIGINT UNSIGNED;
    DECLARE v_product VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci DEFAULT '';

    IF EXISTS (SELECT 1 FROM users WHERE account = p_signed AND status = '100')
       AND p_id REGEXP '^[0-9]{1,19}$' THEN
        SET v_id = CAST(p_id AS UNSIGNED);
        SELECT COALESCE(MAX(product), '') INTO v_product FROM files WHERE id = v_id;
    END IF;

    SELECT name, path, title, `type`, product, uploader,
           DATE_FORMAT(mtime, '%Y-%m-%d %H:%i:%s') AS mtime,
           ptype, version, svnpath, tester, `text`
        FROM files
        WHERE id = v_id;
    SELECT IF(title = '', name, title) AS `text`, link
        FROM files
        WHERE v_product <> '' AND product = v_product AND id <> v_id
        ORDER BY mtime DESC, id DESC
        LIMIT 30;
END//

-- Set 1: code. Changes the descriptive data of an entry; its uploader or an
-- administrator may (1 otherwise); 2: unknown id. An empty text keeps the
-- current value. An SQL error rolls back and is passed on to the caller.
CREATE PROCEDURE p_web_change_file(
    IN p_signed  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id      TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_name    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_title   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_type    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_product TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_ptype   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_version TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_svnpath TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_text    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_me_role VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id      BIGINT UNSIGNED;
    DECLARE v_owner   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_fname   VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SELECT MAX(account), MAX(role) INTO v_me, v_me_role
        FROM users
        WHERE account = p_signed AND status = '100';
    IF v_me IS NULL THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;

    START TRANSACTION;
    -- The generation row first: every change of the catalogue queues there,
    -- so writers never lock entries and search rows in different orders.
    UPDATE search_gen SET gen = gen + 1 WHERE id = 1;
    SELECT id, uploader, name INTO v_id, v_owner, v_fname
        FROM files
        WHERE id = CAST(p_id AS UNSIGNED)
        FOR UPDATE;
    IF v_id IS NULL THEN
        ROLLBACK;
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    IF v_owner <> v_me AND v_me_role <> 'admin' THEN
        ROLLBACK;
        CALL p_act_note(v_me, 'edit', v_id, v_fname, 'refused', CONCAT('uploaded by ', v_owner));
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    UPDATE files
        SET name = COALESCE(NULLIF(p_name, ''), name),
            title = COALESCE(NULLIF(p_title, ''), title),
            `type` = COALESCE(NULLIF(p_type, ''), `type`),
            product = COALESCE(NULLIF(p_product, ''), product),
            ptype = COALESCE(NULLIF(p_ptype, ''), ptype),
            version = COALESCE(NULLIF(p_version, ''), version),
            svnpath = COALESCE(NULLIF(p_svnpath, ''), svnpath),
            `text` = COALESCE(NULLIF(p_text, ''), `text`)
        WHERE id = v_id;
    CALL p_files_reindex(v_id);
    CALL p_act_note(v_me, 'edit', v_id, COALESCE(NULLIF(p_name, ''), v_fname), 'ok',
                    CONCAT_WS('; ', IF(v_owner = v_me, NULL, CONCAT('uploaded by ', v_owner)),
                              IF(COALESCE(NULLIF(p_name, ''), v_fname) = v_fname, NULL,
                                 CONCAT('renamed from ', v_fname))));
    COMMIT;
    SELECT 0 AS code;
END//

-- Set 1: code, path. 0 with the stored path of the deleted entry; 1 not the
-- uploader nor an administrator; 2 unknown id; 5 an SQL error rolled the
-- removal back. The path is empty unless the code is 0.
CREATE PROCEDURE p_web_delfile(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_me_role VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id      BIGINT UNSIGNED;
    DECLARE v_owner   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_path    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_fname   VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        SELECT 5 AS code, '' AS path;
    END;

    SELECT MAX(account), MAX(role) INTO v_me, v_me_role
        FROM users
        WHERE account = p_signed AND status = '100';
    IF v_me IS NULL THEN
        SELECT 1 AS code, '' AS path;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code, '' AS path;
        LEAVE main;
    END IF;

    START TRANSACTION;
    -- The generation row first: every change of the catalogue queues there,
    -- so writers never lock entries and search rows in different orders.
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
    IF v_owner <> v_me AND v_me_role <> 'admin' THEN
        ROLLBACK;
        CALL p_act_note(v_me, 'remove', v_id, v_fname, 'refused',
                        CONCAT('uploaded by ', v_owner));
        SELECT 1 AS code, '' AS path;
        LEAVE main;
    END IF;
    -- The search row goes with it (foreign key, ON DELETE CASCADE).
    DELETE FROM files WHERE id = v_id;
    CALL p_act_note(v_me, 'remove', v_id, v_fname, 'ok',
                    IF(v_owner = v_me, '', CONCAT('uploaded by ', v_owner)));
    COMMIT;
    SELECT 0 AS code, v_path AS path;
END//

-- Set 1: pageid, pagesize, totalPage, totalRows (the values used: size below
-- 1 is 15, above 500 is 500, page below 1 is 1). Set 2: id, name, fname,
-- product, type, time, uploader, editable, download of the page's hits,
-- newest first. name is the title (the file name when there is none), fname
-- the file name, download the link; editable is 1 for the uploader and for
-- administrators.
--
-- The query is split on white space; an entry is a hit when every word
-- occurs, ignoring case, in its name, title, type, product, ptype, version,
-- tester or text. Words are matched as plain byte strings (INSTR) against the
-- lower-cased search text, so %, _ and \ in a word match only themselves.
--
-- An answer is the total and the first keep_hits (1000) hits in order, or
-- more once a later page of the same words was asked (see v_want). It is
-- made in one of three ways, read in one consistent snapshot of the catalogue
-- (so that it is exactly the answer at the generation read first):
-- * kept: search_cache holds the answer of an older generation and
--   search_log every change since: the changes that match the words bring it
--   forward (cost: the changes since, not the catalogue's size);
-- * candidates: the entries holding the rarest three-byte run of the words
--   (search_gram; its count is in search_gram_count, and a run nobody holds
--   answers "no hit" at once) and the next rarest one too (a look-up in the
--   index, far cheaper than reading the text) are checked against their text
--   (cost: the rarest run's entries);
-- * scan: files_search in order of its key, when no word has a run (words of
--   one or two bytes only), when the rarest run is held by more than
--   scan_pct % of the entries, or while the index is being built.
-- The cheaper of "kept" and the other two is taken; a kept answer that
-- does not reach the asked page is made again, deeper. A page beyond the
-- deepest kept hits walks files_search newest first and stops when the page
-- is full, or reads the candidates, whichever reads fewer rows. The empty
-- query's total is the entry count in search_state. A new or brought-forward
-- answer is stored (best effort: a failure to store it, a lock conflict,
-- never fails the search). Reads take no locks.
-- The first eight words are tested inline; further words (rare, and slower)
-- through a JSON list.
CREATE PROCEDURE p_search_cache_put(
    IN p_key   BINARY(32),
    IN p_gen   BIGINT UNSIGNED,
    IN p_hits  BIGINT,
    IN p_total BIGINT,
    IN p_ids   LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin)
    SQL SECURITY INVOKER
BEGIN
    DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END;
    -- A slower search of an older generation never replaces a newer answer,
    -- nor a shallower answer a deeper one of the same generation. The
    -- assignments run in order and see the values set before them: hits and
    -- gen, which the conditions read, come last.
    INSERT INTO search_cache (words_key, gen, hits, total, ids)
        VALUES (p_key, p_gen, p_hits, p_total, p_ids)
        ON DUPLICATE KEY UPDATE
            total = IF(VALUES(gen) > gen OR (VALUES(gen) = gen AND VALUES(hits) >= hits),
                       VALUES(total), total),
            ids   = IF(VALUES(gen) > gen OR (VALUES(gen) = gen AND VALUES(hits) >= hits),
                       VALUES(ids), ids),
            hits  = IF(VALUES(gen) > gen OR (VALUES(gen) = gen AND VALUES(hits) >= hits),
                       VALUES(hits), hits),
            gen   = GREATEST(gen, VALUES(gen));
    -- Nothing else is touched here: a range delete of older answers would lock
    -- gaps that concurrent searches insert into, and under a stream of
    -- uploads searches would queue behind each other. One row per word list
    -- ever searched stays (see the README for trimming it).
END//

CREATE TRIGGER t_files_insert_gen AFTER INSERT ON files FOR EACH ROW
    UPDATE search_gen SET gen = gen + 1 WHERE id = 1//
CREATE TRIGGER t_files_update_gen AFTER UPDATE ON files FOR EACH ROW
    UPDATE search_gen SET gen = gen + 1 WHERE id = 1//
CREATE TRIGGER t_files_delete_gen AFTER DELETE ON files FOR EACH ROW
    UPDATE search_gen SET gen = gen + 1 WHERE id = 1//
-- The triggers of files_search, which move the generation too, are those of
-- the search index (db/03_search_index.sql).

-- The rarest three-byte run of the words of p_list (a JSON array of the
-- lower-cased words) and the number of entries that hold it (0: nobody, so
-- no entry holds the word), and the next rarest run (p_gram2, or NULL);
-- NULL when no word has three bytes.
CREATE PROCEDURE p_search_rarest(
    IN  p_list  LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
    OUT p_gram  BINARY(3),
    OUT p_count BIGINT,
    OUT p_gram2 BINARY(3))
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_i      INT DEFAULT 0;
    DECLARE v_words  INT;
    DECLARE v_word   BLOB;
    DECLARE v_pos    INT;
    DECLARE v_gram   BINARY(3);
    DECLARE v_n      BIGINT;
    DECLARE v_count2 BIGINT;

    SET p_gram = NULL, p_count = NULL, p_gram2 = NULL;
    SET v_words = JSON_LENGTH(p_list);
    WHILE v_i < v_words DO
        SET v_word = CAST(JSON_VALUE(p_list, CONCAT('$[', v_i, ']')) AS BINARY);
        SET v_pos = 1;
        WHILE v_pos <= LENGTH(v_word) - 2 DO
            SET v_gram = SUBSTRING(v_word, v_pos, 3);
            -- A plain SELECT: a subquery in SET would lock the row it reads.
            SELECT COALESCE(MAX(n), 0) INTO v_n FROM search_gram_count WHERE gram = v_gram;
            IF p_count IS NULL OR v_n < p_count THEN
                SET p_gram2 = p_gram, v_count2 = p_count;
                SET p_gram = v_gram, p_count = v_n;
            ELSEIF v_gram <> p_gram AND (v_count2 IS NULL OR v_n < v_count2) THEN
                SET p_gram2 = v_gram, v_count2 = v_n;
            END IF;
            IF v_n = 0 THEN
                SET v_i = v_words;
                SET v_pos = LENGTH(v_word);
            END IF;
            SET v_pos = v_pos + 1;
        END WHILE;
        SET v_i = v_i + 1;
    END WHILE;
END//

-- The words of a search, as both searches match them: p_query split on
-- every kind of white space a user may type (the ideographic space of
-- Chinese input included), each word lower-cased the same way as the search
-- table's text. p_words: how many; p_norm: the words joined by one space;
-- p_list: a JSON array of them; p_w1 .. p_w8: the first eight as bytes
-- (NULL past the last), matched by INSTR against files_search.hay, so %, _
-- and \ match only themselves; p_more: a JSON array of the ninth on (NULL
-- when there are eight or fewer). An entry is a hit when its hay holds
-- every word. The searches test the first eight inline in their own
-- statements: a stored function called per row costs about thirty times
-- the INSTRs themselves.
CREATE PROCEDURE p_search_words(
    IN  p_query TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT p_words INT,
    OUT p_norm  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
    OUT p_list  LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
    OUT p_w1 BLOB, OUT p_w2 BLOB, OUT p_w3 BLOB, OUT p_w4 BLOB,
    OUT p_w5 BLOB, OUT p_w6 BLOB, OUT p_w7 BLOB, OUT p_w8 BLOB,
    OUT p_more  LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_rest  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_word  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_space INT;

    SET p_words = 0, p_norm = '', p_list = '[]', p_more = NULL,
        p_w1 = NULL, p_w2 = NULL, p_w3 = NULL, p_w4 = NULL,
        p_w5 = NULL, p_w6 = NULL, p_w7 = NULL, p_w8 = NULL;
    SET v_rest = REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(
                     COALESCE(p_query, ''),
                     CHAR(9 USING utf8mb4), ' '), CHAR(10 USING utf8mb4), ' '),
                     CHAR(11 USING utf8mb4), ' '), CHAR(12 USING utf8mb4), ' '),
                     CHAR(13 USING utf8mb4), ' '), CHAR(0xC2A0 USING utf8mb4), ' '),
                     CHAR(0xE38080 USING utf8mb4), ' ');
    SET v_rest = TRIM(v_rest);
    WHILE CHAR_LENGTH(v_rest) > 0 DO
        SET v_space = LOCATE(' ', v_rest);
        IF v_space = 0 THEN
            SET v_word = v_rest, v_rest = '';
        ELSE
            SET v_word = LEFT(v_rest, v_space - 1), v_rest = LTRIM(SUBSTRING(v_rest, v_space + 1));
        END IF;
        SET v_word = LOWER(v_word);
        SET p_words = p_words + 1;
        SET p_norm = IF(p_words = 1, v_word, CONCAT(p_norm, ' ', v_word));
        SET p_list = JSON_ARRAY_APPEND(p_list, '$', v_word);
        CASE p_words
            WHEN 1 THEN SET p_w1 = CAST(v_word AS BINARY);
            WHEN 2 THEN SET p_w2 = CAST(v_word AS BINARY);
            WHEN 3 THEN SET p_w3 = CAST(v_word AS BINARY);
            WHEN 4 THEN SET p_w4 = CAST(v_word AS BINARY);
            WHEN 5 THEN SET p_w5 = CAST(v_word AS BINARY);
            WHEN 6 THEN SET p_w6 = CAST(v_word AS BINARY);
            WHEN 7 THEN SET p_w7 = CAST(v_word AS BINARY);
            WHEN 8 THEN SET p_w8 = CAST(v_word AS BINARY);
            ELSE SET p_more = JSON_ARRAY_APPEND(COALESCE(p_more, JSON_ARRAY()), '$', v_word);
        END CASE;
    END WHILE;
END//

CREATE PROCEDURE p_web_page(
    IN p_signed   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_query    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_pageid   BIGINT,
    IN p_pagesize BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE c_all      BIGINT UNSIGNED DEFAULT 18446744073709551615;
    DECLARE v_page     BIGINT DEFAULT p_pageid;
    DECLARE v_size     BIGINT DEFAULT p_pagesize;
    DECLARE v_pages    BIGINT DEFAULT 0;
    DECLARE v_offset   BIGINT DEFAULT 0;
    DECLARE v_count    BIGINT DEFAULT 0;
    DECLARE v_total    BIGINT DEFAULT 0;
    DECLARE v_hits     BIGINT DEFAULT 0;
    DECLARE v_ids      LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT '[]';
    DECLARE v_me       VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_me_role  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_admin    INT DEFAULT 0;
    DECLARE v_words    INT DEFAULT 0;
    DECLARE v_w1, v_w2, v_w3, v_w4, v_w5, v_w6, v_w7, v_w8 BLOB;
    DECLARE v_more     LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_list     LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT '[]';
    DECLARE v_norm     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT '';
    DECLARE v_gen      BIGINT;
    DECLARE v_key      BINARY(32);
    DECLARE v_cached   INT DEFAULT 0;
    DECLARE v_kgen     BIGINT;
    DECLARE v_khits    BIGINT;
    DECLARE v_ktotal   BIGINT;
    DECLARE v_kids     LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_upto     BIGINT UNSIGNED;
    DECLARE v_entries  BIGINT;
    DECLARE v_log_from BIGINT UNSIGNED;
    DECLARE v_keep     BIGINT;
    DECLARE v_scan_pct BIGINT;
    DECLARE v_put_gap  BIGINT;
    DECLARE v_gram     BINARY(3);
    DECLARE v_gram_n   BIGINT;
    DECLARE v_gram2    BINARY(3);
    DECLARE v_scan     INT DEFAULT 1;
    DECLARE v_cost     BIGINT;
    DECLARE v_put      INT DEFAULT 0;
    DECLARE v_delta    LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_gone     LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_added    LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_nadd     BIGINT;
    DECLARE v_low_add  VARBINARY(34);
    DECLARE v_dtotal   BIGINT;
    DECLARE v_dkeys    BIGINT;
    DECLARE v_cut_t    BIGINT;
    DECLARE v_cut_id   BIGINT UNSIGNED;
    DECLARE v_all_kept INT;
    DECLARE v_fresh    INT DEFAULT 0;
    DECLARE v_want     BIGINT;
    DECLARE v_deep     BIGINT;
    DECLARE v_deep_ok  INT DEFAULT 0;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    IF v_size IS NULL OR v_size < 1 THEN
        SET v_size = 15;
    ELSEIF v_size > 500 THEN
        SET v_size = 500;
    END IF;
    IF v_page IS NULL OR v_page < 1 THEN
        SET v_page = 1;
    END IF;

    SELECT MAX(account), MAX(role) INTO v_me, v_me_role
        FROM users
        WHERE account = p_signed AND status = '100';
    IF v_me IS NULL THEN
        SELECT v_page AS pageid, v_size AS pagesize, 0 AS totalPage, 0 AS totalRows;
        SELECT f.id, f.name, f.name AS fname, f.product, f.`type`, '' AS `time`, f.uploader,
               0 AS editable, f.link AS download
            FROM files f
            WHERE 1 = 0;
        LEAVE main;
    END IF;
    SET v_admin = (v_me_role = 'admin');

    CALL p_search_words(p_query, v_words, v_norm, v_list,
                        v_w1, v_w2, v_w3, v_w4, v_w5, v_w6, v_w7, v_w8, v_more);

    -- Kept hits are [mtime, id] pairs, up to keep_hits of them, as text of
    -- fixed width (38 characters a pair, numbers padded with blanks), so that
    -- a page is cut out of them without reading the rest.
    IF @@session.group_concat_max_len < 4194304 THEN
        SET SESSION group_concat_max_len = 4194304;
    END IF;
    -- One snapshot for every read below: the answer is exactly the one of
    -- generation v_gen, so that the changes logged after v_gen bring it
    -- forward without counting any of them twice.
    -- START TRANSACTION would end an open transaction anyway; ending it
    -- first lets the isolation of the next one be set (a test of
    -- @@in_transaction would tie this to MariaDB).
    COMMIT;
    SET TRANSACTION ISOLATION LEVEL REPEATABLE READ;
    START TRANSACTION WITH CONSISTENT SNAPSHOT;
    -- The generation, the index's state and the kept answer, in one read.
    SET v_key = UNHEX(SHA2(v_norm, 256));
    SELECT g.gen, s.upto, s.entries, s.log_from, s.keep_hits, s.scan_pct, s.put_gap,
           c.words_key IS NOT NULL, c.gen, c.hits, c.total, c.ids
        INTO v_gen, v_upto, v_entries, v_log_from, v_keep, v_scan_pct, v_put_gap,
             v_cached, v_kgen, v_khits, v_ktotal, v_kids
        FROM search_gen g
        JOIN search_state s ON s.id = 1
        LEFT JOIN search_cache c ON c.words_key = v_key AND v_words > 0
        WHERE g.id = 1;
    -- A page past the kept hits is asked again and again when a team pages
    -- through a list, and each time it would read candidates or walk the
    -- table: the answer keeps the hits down to the deepest page asked
    -- instead (in steps of keep_hits, so that paging on costs one more
    -- computation per step, not per page), up to ten times keep_hits, and
    -- stays that deep.
    SET v_want = LEAST(CEIL(LEAST(v_page, 10 * v_keep) * v_size / GREATEST(v_keep, 1))
                           * GREATEST(v_keep, 1),
                       10 * v_keep);
    SET v_deep = GREATEST(v_keep, v_want, IF(v_cached = 1, LEAST(v_khits, 10 * v_keep), 0));
    SET v_deep_ok = (v_cached = 1 AND (v_khits >= v_ktotal OR v_khits >= v_want));

    IF v_words = 0 THEN
        IF v_upto <> c_all THEN
            SELECT COUNT(*) INTO v_total FROM files_search;
        ELSE
            SET v_total = v_entries;
        END IF;
        CALL p_util_page(v_page, v_size, v_total, v_pages, v_offset, v_count);
        SELECT v_page AS pageid, v_size AS pagesize, v_pages AS totalPage, v_total AS totalRows;
        SELECT f.id, IF(f.title = '', f.name, f.title) AS name, f.name AS fname, f.product,
               f.`type`, DATE_FORMAT(f.mtime, '%Y-%m-%d %H:%i:%s') AS `time`, f.uploader,
               IF(v_admin OR f.uploader = v_me, 1, 0) AS editable, f.link AS download
            FROM (SELECT s.mtime, s.id
                      FROM files_search s
                      ORDER BY s.mtime DESC, s.id DESC
                      LIMIT v_offset, v_count) AS h
            JOIN files f ON f.id = h.id
            ORDER BY h.mtime DESC, h.id DESC;
        COMMIT;
        LEAVE main;
    END IF;


    -- A kept answer a few changes old is brought forward without further
    -- thought; otherwise the rarest run of the words, and how many entries
    -- hold it, decide (see p_search_rarest).
    SET v_fresh = (v_deep_ok AND v_kgen <= v_gen
                   AND (v_kgen = v_gen
                        OR (v_upto = c_all AND v_kgen >= v_log_from AND v_gen - v_kgen <= 10000)));
    IF NOT v_fresh AND v_upto = c_all THEN
        CALL p_search_rarest(v_list, v_gram, v_gram_n, v_gram2);
    END IF;
    IF v_gram IS NOT NULL AND v_gram_n * 100 <= v_entries * v_scan_pct THEN
        SET v_scan = 0;
    END IF;
    SET v_cost = IF(v_scan, v_entries, v_gram_n);

    IF v_gram IS NOT NULL AND v_gram_n = 0 THEN
        -- Nobody holds that run, so nobody holds the word.
        SET v_total = 0, v_hits = 0, v_ids = '[]';
    ELSEIF v_fresh
           OR (v_deep_ok AND v_kgen <= v_gen AND v_upto = c_all AND v_kgen >= v_log_from
               AND v_gen - v_kgen <= 3 * v_cost + 300) THEN
        SET v_total = v_ktotal, v_hits = v_khits, v_ids = v_kids;
        IF v_kgen < v_gen THEN
            -- The matching changes since, per entry version: +1 came, -1 went.
            -- The ones that went are listed apart: usually there are none
            -- (uploads only add), and then no kept hit is looked for among
            -- the changes.
            SELECT COALESCE(SUM(d.net), 0), COUNT(*),
                   CONCAT('[', COALESCE(GROUP_CONCAT(CONCAT('[', d.t, ',', d.id, ',', d.net, ']')
                                                     SEPARATOR ','), ''), ']'),
                   CONCAT('[', GROUP_CONCAT(IF(d.net < 0, CONCAT('[', d.t, ',', d.id, ']'), NULL)
                                            SEPARATOR ','), ']'),
                   SUM(d.net > 0),
                   GROUP_CONCAT(IF(d.net > 0,
                                   CONCAT('[', LPAD(d.t, 14, ' '), ',', LPAD(d.id, 20, ' '), ']'),
                                   NULL)
                                ORDER BY d.t DESC, d.id DESC SEPARATOR ','),
                   CAST(MIN(IF(d.net > 0, CONCAT(LPAD(d.t, 14, ' '), LPAD(d.id, 20, ' ')), NULL))
                        AS BINARY)
                INTO v_dtotal, v_dkeys, v_delta, v_gone, v_nadd, v_added, v_low_add
                FROM (SELECT l.mtime + 0 AS t, l.id, SUM(l.sign) AS net
                          FROM search_log l
                          WHERE l.gen > v_kgen AND l.gen <= v_gen
                            AND INSTR(l.hay, v_w1) > 0
                                AND (v_w2 IS NULL OR INSTR(l.hay, v_w2) > 0)
                                AND (v_w3 IS NULL OR INSTR(l.hay, v_w3) > 0)
                                AND (v_w4 IS NULL OR INSTR(l.hay, v_w4) > 0)
                                AND (v_w5 IS NULL OR INSTR(l.hay, v_w5) > 0)
                                AND (v_w6 IS NULL OR INSTR(l.hay, v_w6) > 0)
                                AND (v_w7 IS NULL OR INSTR(l.hay, v_w7) > 0)
                                AND (v_w8 IS NULL OR INSTR(l.hay, v_w8) > 0)
                                AND (v_more IS NULL OR NOT EXISTS (
                                        SELECT 1
                                        FROM JSON_TABLE(v_more, '$[*]' COLUMNS (w TEXT CHARACTER SET utf8mb4 PATH '$')) AS m
                                        WHERE INSTR(l.hay, CAST(m.w AS BINARY)) = 0))
                          GROUP BY l.mtime, l.id
                          HAVING SUM(l.sign) <> 0) AS d;
            IF v_dkeys > 0 THEN
                SET v_total = v_ktotal + v_dtotal;
                SET v_all_kept = (v_khits = v_ktotal);
                IF v_khits > 0 THEN
                    SET v_cut_t = CAST(TRIM(SUBSTRING(v_kids, 3 + (v_khits - 1) * 38, 14)) AS UNSIGNED),
                        v_cut_id = CAST(TRIM(SUBSTRING(v_kids, 18 + (v_khits - 1) * 38, 20)) AS UNSIGNED);
                END IF;
                -- The kept hits are every hit down to the last one kept: the
                -- ones that went leave, the ones that came above that line
                -- join (all of them when every hit was kept).
                IF (v_all_kept OR v_khits > 0) AND v_gone IS NULL AND v_nadd > 0
                   AND (v_khits = 0
                        OR v_low_add > CAST(CONCAT(SUBSTRING(v_kids, 3, 14), SUBSTRING(v_kids, 18, 20))
                                            AS BINARY)) THEN
                    -- What came is newer than every kept hit (uploads are)
                    -- and nothing went: the new hits go in front, as text.
                    SET v_hits = LEAST(v_nadd + v_khits, v_deep);
                    SET v_ids = CONCAT('[', SUBSTRING(CONCAT(v_added,
                                                             IF(v_khits > 0,
                                                                CONCAT(',', SUBSTRING(v_kids, 2, v_khits * 38 - 1)),
                                                                '')),
                                                      1, v_hits * 38 - 1), ']');
                ELSEIF v_all_kept OR v_khits > 0 THEN
                    SELECT COUNT(*),
                           CONCAT('[', COALESCE(GROUP_CONCAT(CONCAT('[', LPAD(u.t, 14, ' '), ',', LPAD(u.id, 20, ' '), ']')
                                                             ORDER BY u.t DESC, u.id DESC
                                                             SEPARATOR ','), ''), ']')
                        INTO v_hits, v_ids
                        FROM (SELECT x.t, x.id
                                  FROM (SELECT p.t, p.id
                                            FROM JSON_TABLE(v_kids, '$[*]' COLUMNS (
                                                     t BIGINT PATH '$[0]',
                                                     id BIGINT UNSIGNED PATH '$[1]')) AS p
                                            WHERE v_gone IS NULL OR NOT EXISTS (
                                                SELECT 1
                                                FROM JSON_TABLE(v_gone, '$[*]' COLUMNS (
                                                         t BIGINT PATH '$[0]',
                                                         id BIGINT UNSIGNED PATH '$[1]')) AS q
                                                WHERE q.t = p.t AND q.id = p.id)
                                        UNION ALL
                                        SELECT q.t, q.id
                                            FROM JSON_TABLE(v_delta, '$[*]' COLUMNS (
                                                     t BIGINT PATH '$[0]',
                                                     id BIGINT UNSIGNED PATH '$[1]',
                                                     net INT PATH '$[2]')) AS q
                                            WHERE q.net > 0
                                              AND (v_all_kept OR q.t > v_cut_t
                                                   OR (q.t = v_cut_t AND q.id > v_cut_id))) AS x
                                  ORDER BY x.t DESC, x.id DESC
                                  LIMIT v_deep) AS u;
                END IF;
            END IF;
            IF v_gen - v_kgen >= v_put_gap THEN
                SET v_put = 1;
            END IF;
        END IF;
    ELSEIF v_scan = 0 THEN
        -- Every candidate is counted, the newest v_deep of them are kept
        -- (numbered by a window rather than GROUP_CONCAT's LIMIT, which only
        -- MariaDB has).
        SELECT COUNT(*),
               CONCAT('[', COALESCE(GROUP_CONCAT(IF(c.rn <= v_deep,
                                                    CONCAT('[', LPAD(c.t, 14, ' '), ',', LPAD(c.id, 20, ' '), ']'),
                                                    NULL)
                                                 ORDER BY c.rn
                                                 SEPARATOR ','), ''), ']')
            INTO v_total, v_ids
            FROM (SELECT s.mtime + 0 AS t, s.id,
                         ROW_NUMBER() OVER (ORDER BY s.mtime DESC, s.id DESC) AS rn
            FROM search_gram g
            STRAIGHT_JOIN search_gram g2 ON g2.gram = COALESCE(v_gram2, v_gram) AND g2.id = g.id
            STRAIGHT_JOIN files_search s ON s.id = g.id
            WHERE g.gram = v_gram
              AND INSTR(s.hay, v_w1) > 0
                  AND (v_w2 IS NULL OR INSTR(s.hay, v_w2) > 0)
                  AND (v_w3 IS NULL OR INSTR(s.hay, v_w3) > 0)
                  AND (v_w4 IS NULL OR INSTR(s.hay, v_w4) > 0)
                  AND (v_w5 IS NULL OR INSTR(s.hay, v_w5) > 0)
                  AND (v_w6 IS NULL OR INSTR(s.hay, v_w6) > 0)
                  AND (v_w7 IS NULL OR INSTR(s.hay, v_w7) > 0)
                  AND (v_w8 IS NULL OR INSTR(s.hay, v_w8) > 0)
                  AND (v_more IS NULL OR NOT EXISTS (
                          SELECT 1
                          FROM JSON_TABLE(v_more, '$[*]' COLUMNS (w TEXT CHARACTER SET utf8mb4 PATH '$')) AS m
                          WHERE INSTR(s.hay, CAST(m.w AS BINARY)) = 0))) AS c;
        SET v_hits = LEAST(v_total, v_deep), v_put = 1;
    ELSE
        SELECT COUNT(*),
               CONCAT('[', COALESCE(GROUP_CONCAT(CONCAT('[', LPAD(h.t, 14, ' '), ',', LPAD(h.id, 20, ' '), ']')
                                                 ORDER BY h.t DESC, h.id DESC
                                                 SEPARATOR ','), ''), ']')
            INTO v_hits, v_ids
            FROM (SELECT s.mtime + 0 AS t, s.id
                      FROM files_search s
                      WHERE INSTR(s.hay, v_w1) > 0
                            AND (v_w2 IS NULL OR INSTR(s.hay, v_w2) > 0)
                            AND (v_w3 IS NULL OR INSTR(s.hay, v_w3) > 0)
                            AND (v_w4 IS NULL OR INSTR(s.hay, v_w4) > 0)
                            AND (v_w5 IS NULL OR INSTR(s.hay, v_w5) > 0)
                            AND (v_w6 IS NULL OR INSTR(s.hay, v_w6) > 0)
                            AND (v_w7 IS NULL OR INSTR(s.hay, v_w7) > 0)
                            AND (v_w8 IS NULL OR INSTR(s.hay, v_w8) > 0)
                            AND (v_more IS NULL OR NOT EXISTS (
                                    SELECT 1
                                    FROM JSON_TABLE(v_more, '$[*]' COLUMNS (w TEXT CHARACTER SET utf8mb4 PATH '$')) AS m
                                    WHERE INSTR(s.hay, CAST(m.w AS BINARY)) = 0))
                      ORDER BY s.mtime DESC, s.id DESC
                      LIMIT v_deep) AS h;
        IF v_hits < v_deep THEN
            SET v_total = v_hits;
        ELSE
            SELECT COUNT(*) INTO v_total
                FROM files_search s
                WHERE INSTR(s.hay, v_w1) > 0
                      AND (v_w2 IS NULL OR INSTR(s.hay, v_w2) > 0)
                      AND (v_w3 IS NULL OR INSTR(s.hay, v_w3) > 0)
                      AND (v_w4 IS NULL OR INSTR(s.hay, v_w4) > 0)
                      AND (v_w5 IS NULL OR INSTR(s.hay, v_w5) > 0)
                      AND (v_w6 IS NULL OR INSTR(s.hay, v_w6) > 0)
                      AND (v_w7 IS NULL OR INSTR(s.hay, v_w7) > 0)
                      AND (v_w8 IS NULL OR INSTR(s.hay, v_w8) > 0)
                      AND (v_more IS NULL OR NOT EXISTS (
                              SELECT 1
                              FROM JSON_TABLE(v_more, '$[*]' COLUMNS (w TEXT CHARACTER SET utf8mb4 PATH '$')) AS m
                              WHERE INSTR(s.hay, CAST(m.w AS BINARY)) = 0));
        END IF;
        SET v_put = 1;
    END IF;

    CALL p_util_page(v_page, v_size, v_total, v_pages, v_offset, v_count);
    SELECT v_page AS pageid, v_size AS pagesize, v_pages AS totalPage, v_total AS totalRows;

    IF v_hits < v_total AND v_offset + v_count > v_hits AND v_fresh AND v_upto = c_all THEN
        CALL p_search_rarest(v_list, v_gram, v_gram_n, v_gram2);
    END IF;
    IF v_hits >= v_total OR v_offset + v_count <= v_hits THEN
        SELECT f.id, IF(f.title = '', f.name, f.title) AS name, f.name AS fname, f.product,
               f.`type`, DATE_FORMAT(f.mtime, '%Y-%m-%d %H:%i:%s') AS `time`, f.uploader,
               IF(v_admin OR f.uploader = v_me, 1, 0) AS editable, f.link AS download
            FROM JSON_TABLE(CONCAT('[', SUBSTRING(v_ids, 2 + v_offset * 38,
                                                  GREATEST(LEAST(v_count, v_hits - v_offset), 0) * 38 - 1),
                                   ']'),
                            '$[*]' COLUMNS (pos FOR ORDINALITY,
                                                   id BIGINT UNSIGNED PATH '$[1]')) AS h
            JOIN files f ON f.id = h.id
            ORDER BY h.pos;
    ELSEIF v_gram IS NOT NULL AND v_gram_n * v_total <= (v_offset + v_count) * v_entries THEN
        -- A late page of a rare word list: its candidates.
        SELECT f.id, IF(f.title = '', f.name, f.title) AS name, f.name AS fname, f.product,
               f.`type`, DATE_FORMAT(f.mtime, '%Y-%m-%d %H:%i:%s') AS `time`, f.uploader,
               IF(v_admin OR f.uploader = v_me, 1, 0) AS editable, f.link AS download
            FROM (SELECT s.mtime, s.id
                      FROM search_gram g
                      STRAIGHT_JOIN search_gram g2 ON g2.gram = COALESCE(v_gram2, v_gram) AND g2.id = g.id
                      STRAIGHT_JOIN files_search s ON s.id = g.id
                      WHERE g.gram = v_gram
                        AND INSTR(s.hay, v_w1) > 0
                            AND (v_w2 IS NULL OR INSTR(s.hay, v_w2) > 0)
                            AND (v_w3 IS NULL OR INSTR(s.hay, v_w3) > 0)
                            AND (v_w4 IS NULL OR INSTR(s.hay, v_w4) > 0)
                            AND (v_w5 IS NULL OR INSTR(s.hay, v_w5) > 0)
                            AND (v_w6 IS NULL OR INSTR(s.hay, v_w6) > 0)
                            AND (v_w7 IS NULL OR INSTR(s.hay, v_w7) > 0)
                            AND (v_w8 IS NULL OR INSTR(s.hay, v_w8) > 0)
                            AND (v_more IS NULL OR NOT EXISTS (
                                    SELECT 1
                                    FROM JSON_TABLE(v_more, '$[*]' COLUMNS (w TEXT CHARACTER SET utf8mb4 PATH '$')) AS m
                                    WHERE INSTR(s.hay, CAST(m.w AS BINARY)) = 0))
                      ORDER BY s.mtime DESC, s.id DESC
                      LIMIT v_offset, v_count) AS h
            JOIN files f ON f.id = h.id
            ORDER BY h.mtime DESC, h.id DESC;
    ELSE
        -- A late page of a frequent word list: newest first until it is full.
        SELECT f.id, IF(f.title = '', f.name, f.title) AS name, f.name AS fname, f.product,
               f.`type`, DATE_FORMAT(f.mtime, '%Y-%m-%d %H:%i:%s') AS `time`, f.uploader,
               IF(v_admin OR f.uploader = v_me, 1, 0) AS editable, f.link AS download
            FROM (SELECT s.mtime, s.id
                      FROM files_search s
                      WHERE INSTR(s.hay, v_w1) > 0
                            AND (v_w2 IS NULL OR INSTR(s.hay, v_w2) > 0)
                            AND (v_w3 IS NULL OR INSTR(s.hay, v_w3) > 0)
                            AND (v_w4 IS NULL OR INSTR(s.hay, v_w4) > 0)
                            AND (v_w5 IS NULL OR INSTR(s.hay, v_w5) > 0)
                            AND (v_w6 IS NULL OR INSTR(s.hay, v_w6) > 0)
                            AND (v_w7 IS NULL OR INSTR(s.hay, v_w7) > 0)
                            AND (v_w8 IS NULL OR INSTR(s.hay, v_w8) > 0)
                            AND (v_more IS NULL OR NOT EXISTS (
                                    SELECT 1
                                    FROM JSON_TABLE(v_more, '$[*]' COLUMNS (w TEXT CHARACTER SET utf8mb4 PATH '$')) AS m
                                    WHERE INSTR(s.hay, CAST(m.w AS BINARY)) = 0))
                      ORDER BY s.mtime DESC, s.id DESC
                      LIMIT v_offset, v_count) AS h
            JOIN files f ON f.id = h.id
            ORDER BY h.mtime DESC, h.id DESC;
    END IF;
    COMMIT;

    IF v_put THEN
        CALL p_search_cache_put(v_key, v_gen, v_hits, v_total, v_ids);
    END IF;
END//

DELIMITER ;
