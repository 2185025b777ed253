-- Optional: share links, a file handed to someone without an account through
-- an unguessable link. The service works without these objects (the share
-- routes then answer "not available"); loading this file again changes
-- nothing, and loading it into an existing catalogue adds them in place.
--
-- The link's token never reaches the database: the service sends the
-- SHA-256 of it (64 lowercase hexadecimal digits), which is all that is kept,
-- so a copy of this table opens no link. Passwords arrive already hashed
-- (scrypt, with its salt and parameters in the text) and are checked by the
-- service; what is decided here is who may create, see and revoke a link, and
-- whether a link still serves.
--
-- Result codes, besides the catalogue's (0 done, 1 no permission, 2 unknown
-- account, entry or link, 4 a value this database cannot hold):
-- 6 expired, 7 revoked, 8 download limit reached, 9 file removed,
-- 10 too many password attempts, 11 the owner may no longer sign in.
--
-- Share actions are recorded in the activity log through p_act_record when
-- the database has it (db/05_activity.sql), inside the share's own
-- transaction; without it they are simply not recorded.
SET NAMES utf8mb4;

-- file_id becomes NULL when the entry is removed, so the link ends with its
-- file (a later upload of the same name is another entry and does not bring
-- it back), while the owner still sees what it was; file_name is the name
-- when the link was made, shown then. A re-upload keeps the entry and so the
-- link. Times are UTC.
CREATE TABLE IF NOT EXISTS shares (
    id            BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    token_hash    CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
    file_id       BIGINT UNSIGNED NULL,
    file_name     VARCHAR(1024) NOT NULL DEFAULT '',
    owner         VARCHAR(64)   NOT NULL,
    created       DATETIME      NOT NULL,
    expires       DATETIME      NOT NULL,
    password      VARCHAR(255)  CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
    max_downloads INT UNSIGNED  NULL,
    downloads     INT UNSIGNED  NOT NULL DEFAULT 0,
    last_download DATETIME      NULL,
    revoked       DATETIME      NULL,
    revoked_by    VARCHAR(64)   NULL,
    -- Password attempts in the current minute: a fixed window per link, kept
    -- here so every instance of a cluster counts against the same limit.
    pw_window     DATETIME      NULL,
    pw_attempts   INT UNSIGNED  NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    UNIQUE KEY uk_shares_token (token_hash),
    KEY ix_shares_owner (owner, id),
    KEY ix_shares_file (file_id),
    CONSTRAINT fk_shares_file FOREIGN KEY (file_id) REFERENCES files (id) ON DELETE SET NULL
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

INSERT IGNORE INTO menus (role, name, title, url, sort) VALUES
    ('admin', 'shares', '我的分享', '/#/shares', 35),
    ('user', 'shares', '我的分享', '/#/shares', 35);

DROP PROCEDURE IF EXISTS p_share_act;
DROP PROCEDURE IF EXISTS p_share_state;
DROP PROCEDURE IF EXISTS p_share_lock;
DROP PROCEDURE IF EXISTS p_share_create;
DROP PROCEDURE IF EXISTS p_share_list;
DROP PROCEDURE IF EXISTS p_share_revoke;
DROP PROCEDURE IF EXISTS p_share_open;
DROP PROCEDURE IF EXISTS p_share_count;
DROP PROCEDURE IF EXISTS p_share_attempt;
DROP PROCEDURE IF EXISTS p_share_refused;

DELIMITER //

-- Records one action in the activity log, if this database keeps one.
CREATE PROCEDURE p_share_act(
    IN p_account VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_client  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_action  VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_file_id BIGINT UNSIGNED,
    IN p_name    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_outcome VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_detail  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    DECLARE CONTINUE HANDLER FOR 1305 BEGIN END;
    CALL p_act_record(p_account, LEFT(COALESCE(p_client, ''), 64), p_action, p_file_id,
                      p_name, p_outcome, p_detail);
END//

-- The code of link p_id as it stands now: 0 serves, else why not (codes above).
CREATE PROCEDURE p_share_state(IN p_id BIGINT UNSIGNED, OUT p_code INT)
    SQL SECURITY INVOKER
BEGIN
    SELECT CASE
               WHEN s.revoked IS NOT NULL THEN 7
               WHEN s.file_id IS NULL THEN 9
               WHEN s.expires <= UTC_TIMESTAMP() THEN 6
               WHEN u.status IS NULL OR u.status <> '100' THEN 11
               WHEN s.max_downloads IS NOT NULL AND s.downloads >= s.max_downloads THEN 8
               ELSE 0
           END
        INTO p_code
        FROM shares s LEFT JOIN users u ON u.account = s.owner
        WHERE s.id = p_id;
END//

-- Set 1: code, id, expires (UTC, ISO 8601). Any active user may share any
-- entry, since every active user may download every entry. p_seconds from
-- one hour to 30 days; p_max 0 for no limit, else at most 1,000,000;
-- p_password '' for none, else the hash the service made.
CREATE PROCEDURE p_share_create(
    IN p_signed   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_client   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_file     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_token    TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_seconds  BIGINT,
    IN p_password TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_max      BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id      BIGINT UNSIGNED;
    DECLARE v_name    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_share   BIGINT UNSIGNED;
    DECLARE v_expires DATETIME;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SELECT MAX(account) INTO v_me FROM users WHERE account = p_signed AND status = '100';
    IF v_me IS NULL THEN
        SELECT 1 AS code, 0 AS id, '' AS expires;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_file REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code, 0 AS id, '' AS expires;
        LEAVE main;
    END IF;
    IF p_token IS NULL OR p_token NOT REGEXP '^[0-9a-f]{64}$' OR p_seconds IS NULL
       OR p_seconds < 3600 OR p_seconds > 2592000 OR p_max IS NULL OR p_max < 0
       OR p_max > 1000000 OR p_password IS NULL OR CHAR_LENGTH(p_password) > 255 THEN
        SELECT 4 AS code, 0 AS id, '' AS expires;
        LEAVE main;
    END IF;

    START TRANSACTION;
    -- A shared lock: the entry cannot be removed before the link exists.
    SELECT id, name INTO v_id, v_name FROM files WHERE id = CAST(p_file AS UNSIGNED)
        LOCK IN SHARE MODE;
    IF v_id IS NULL THEN
        ROLLBACK;
        SELECT 2 AS code, 0 AS id, '' AS expires;
        LEAVE main;
    END IF;
    SET v_expires = UTC_TIMESTAMP() + INTERVAL p_seconds SECOND;
    INSERT INTO shares (token_hash, file_id, file_name, owner, created, expires, password,
                        max_downloads)
        VALUES (p_token, v_id, v_name, v_me, UTC_TIMESTAMP(), v_expires, p_password,
                NULLIF(p_max, 0));
    SET v_share = LAST_INSERT_ID();
    CALL p_share_act(v_me, p_client, 'share-create', v_id, v_name, 'ok',
                     CONCAT('share ', v_share, ' until ', DATE_FORMAT(v_expires, '%Y-%m-%dT%H:%i:%sZ'),
                            IF(p_password <> '', ', password', ''),
                            IF(p_max > 0, CONCAT(', limit ', p_max), '')));
    COMMIT;
    SELECT 0 AS code, v_share AS id, DATE_FORMAT(v_expires, '%Y-%m-%dT%H:%i:%sZ') AS expires;
END//

-- Set 1: code, total, page, size (the values used: size 1..500, default 50;
-- page from 1). Set 2: id, file_id (0 once removed), name, owner, created,
-- expires, password (0/1), limit (0 none), downloads, state, revoked_by,
-- newest first. A user sees only their own links; an administrator sees
-- everyone's when p_all is 1.
CREATE PROCEDURE p_share_list(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_all    BIGINT,
    IN p_page   BIGINT,
    IN p_size   BIGINT)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_me_role VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_owner   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_page    BIGINT;
    DECLARE v_size    BIGINT;
    DECLARE v_total   BIGINT;
    DECLARE v_offset  BIGINT;

    SELECT MAX(account), MAX(role) INTO v_me, v_me_role
        FROM users WHERE account = p_signed AND status = '100';
    SET v_size = IF(COALESCE(p_size, 0) < 1, 50, LEAST(p_size, 500));
    SET v_page = LEAST(GREATEST(COALESCE(p_page, 1), 1), 1000000000);
    SET v_offset = (v_page - 1) * v_size;
    IF v_me IS NULL THEN
        SELECT 1 AS code, 0 AS total, v_page AS page, v_size AS size;
        SELECT 0 AS id FROM DUAL WHERE 1 = 0;
        LEAVE main;
    END IF;
    -- NULL: every owner.
    SET v_owner = IF(v_me_role = 'admin' AND p_all = 1, NULL, v_me);
    SELECT COUNT(*) INTO v_total FROM shares WHERE v_owner IS NULL OR owner = v_owner;
    SELECT 0 AS code, v_total AS total, v_page AS page, v_size AS size;
    SELECT s.id, COALESCE(s.file_id, 0) AS file_id, COALESCE(f.name, s.file_name) AS name,
           s.owner, DATE_FORMAT(s.created, '%Y-%m-%dT%H:%i:%sZ') AS created,
           DATE_FORMAT(s.expires, '%Y-%m-%dT%H:%i:%sZ') AS expires,
           IF(s.password <> '', 1, 0) AS password, COALESCE(s.max_downloads, 0) AS max_downloads,
           s.downloads,
           CASE
               WHEN s.revoked IS NOT NULL THEN 'revoked'
               WHEN s.file_id IS NULL THEN 'removed'
               WHEN s.expires <= UTC_TIMESTAMP() THEN 'expired'
               WHEN u.status IS NULL OR u.status <> '100' THEN 'disabled'
               WHEN s.max_downloads IS NOT NULL AND s.downloads >= s.max_downloads THEN 'used'
               ELSE 'active'
           END AS state,
           COALESCE(s.revoked_by, '') AS revoked_by
        FROM shares s
        LEFT JOIN files f ON f.id = s.file_id
        LEFT JOIN users u ON u.account = s.owner
        WHERE v_owner IS NULL OR s.owner = v_owner
        ORDER BY s.id DESC
        LIMIT v_size OFFSET v_offset;
END//

-- Set 1: code. The owner or an administrator may revoke (1 otherwise);
-- 2 unknown link. Revoking a revoked link changes nothing and answers 0.
CREATE PROCEDURE p_share_revoke(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_client TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_id     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_me_role VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_id      BIGINT UNSIGNED;
    DECLARE v_owner   VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_file    BIGINT UNSIGNED;
    DECLARE v_name    VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_revoked DATETIME;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SELECT MAX(account), MAX(role) INTO v_me, v_me_role
        FROM users WHERE account = p_signed AND status = '100';
    IF v_me IS NULL THEN
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    IF NOT COALESCE(p_id REGEXP '^[0-9]{1,19}$', 0) THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    START TRANSACTION;
    SELECT id, owner, file_id, file_name, revoked INTO v_id, v_owner, v_file, v_name, v_revoked
        FROM shares WHERE id = CAST(p_id AS UNSIGNED) FOR UPDATE;
    IF v_id IS NULL THEN
        ROLLBACK;
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    IF v_owner <> v_me AND v_me_role <> 'admin' THEN
        ROLLBACK;
        SELECT 1 AS code;
        LEAVE main;
    END IF;
    IF v_revoked IS NULL THEN
        UPDATE shares SET revoked = UTC_TIMESTAMP(), revoked_by = v_me WHERE id = v_id;
        CALL p_share_act(v_me, p_client, 'share-revoke', v_file, v_name, 'ok',
                         CONCAT('share ', v_id, IF(v_owner <> v_me, CONCAT(' of ', v_owner), '')));
    END IF;
    COMMIT;
    SELECT 0 AS code;
END//

-- Set 1: code, share id, file id, download name, download link, password
-- hash ('' none), expires_in: the seconds until the link expires while it
-- serves (at least 1), else 0. Looks only, changes nothing. Who may resume a
-- used-up link's download is the service's to say (its signed grant), not
-- this procedure's.
CREATE PROCEDURE p_share_open(IN p_token TEXT CHARACTER SET ascii COLLATE ascii_bin)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_id   BIGINT UNSIGNED;
    DECLARE v_code INT DEFAULT 2;

    SELECT MAX(id) INTO v_id FROM shares WHERE token_hash = p_token;
    IF v_id IS NULL THEN
        SELECT 2 AS code, 0 AS id, 0 AS file_id, '' AS name, '' AS link, '' AS password,
               0 AS expires_in;
        LEAVE main;
    END IF;
    CALL p_share_state(v_id, v_code);
    SELECT v_code AS code, s.id, COALESCE(s.file_id, 0) AS file_id, COALESCE(f.name, '') AS name,
           COALESCE(f.link, '') AS link, s.password,
           IF(v_code = 0, GREATEST(TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), s.expires), 1), 0)
               AS expires_in
        FROM shares s LEFT JOIN files f ON f.id = s.file_id
        WHERE s.id = v_id;
END//

-- Locks link p_token for the caller's transaction and gives its id (NULL
-- when unknown), owner, entry and name, and its code as it stands.
CREATE PROCEDURE p_share_lock(
    IN  p_token TEXT CHARACTER SET ascii COLLATE ascii_bin,
    OUT p_id    BIGINT UNSIGNED,
    OUT p_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT p_file  BIGINT UNSIGNED,
    OUT p_name  VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    OUT p_code  INT)
    SQL SECURITY INVOKER
BEGIN
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET p_id = NULL;
    SET p_id = NULL, p_code = 2;
    SELECT id, owner, file_id INTO p_id, p_owner, p_file
        FROM shares WHERE token_hash = p_token FOR UPDATE;
    IF p_id IS NOT NULL THEN
        SELECT MAX(name) INTO p_name FROM files WHERE id = p_file;
        CALL p_share_state(p_id, p_code);
    END IF;
END//

-- Set 1: code. Counts one download of the link when it still serves and has
-- downloads left (the limit holds under concurrent downloads: the row is
-- locked, and the update only adds within the limit), and records it for the
-- link's owner.
CREATE PROCEDURE p_share_count(
    IN p_token  TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_client TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_id    BIGINT UNSIGNED;
    DECLARE v_code  INT DEFAULT 2;
    DECLARE v_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_file  BIGINT UNSIGNED;
    DECLARE v_name  VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    START TRANSACTION;
    CALL p_share_lock(p_token, v_id, v_owner, v_file, v_name, v_code);
    IF v_code <> 0 THEN
        ROLLBACK;
        SELECT v_code AS code;
        LEAVE main;
    END IF;
    -- The limit is tested again by the update itself, which reads the row as
    -- it was last committed whatever snapshot the reads above saw: of any
    -- number of concurrent calls, only as many as the limit allows add one.
    UPDATE shares SET downloads = downloads + 1, last_download = UTC_TIMESTAMP()
        WHERE id = v_id AND (max_downloads IS NULL OR downloads < max_downloads);
    IF ROW_COUNT() <> 1 THEN
        ROLLBACK;
        SELECT 8 AS code;
        LEAVE main;
    END IF;
    CALL p_share_act(v_owner, p_client, 'share-download', v_file, v_name, 'ok',
                     CONCAT('through share ', v_id));
    COMMIT;
    SELECT 0 AS code;
END//

-- Set 1: code, retry_after (seconds), password hash. Takes one password
-- attempt of the link: at most 5 a minute per link, counted here so that
-- every instance shares the count. 10 when the minute's attempts are used up
-- (the refusal is recorded); the link's own code when it no longer serves.
CREATE PROCEDURE p_share_attempt(
    IN p_token  TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_client TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_id       BIGINT UNSIGNED;
    DECLARE v_code     INT DEFAULT 2;
    DECLARE v_owner    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_file     BIGINT UNSIGNED;
    DECLARE v_name     VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_password VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin;
    DECLARE v_window   DATETIME;
    DECLARE v_attempts INT UNSIGNED;
    DECLARE v_now      DATETIME;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    START TRANSACTION;
    CALL p_share_lock(p_token, v_id, v_owner, v_file, v_name, v_code);
    IF v_code <> 0 THEN
        ROLLBACK;
        SELECT v_code AS code, 0 AS retry_after, '' AS password;
        LEAVE main;
    END IF;
    SELECT password, pw_window, pw_attempts INTO v_password, v_window, v_attempts
        FROM shares WHERE id = v_id;
    SET v_now = UTC_TIMESTAMP();
    IF v_window IS NULL OR v_window <= v_now - INTERVAL 60 SECOND THEN
        SET v_window = v_now, v_attempts = 0;
    END IF;
    IF v_attempts >= 5 THEN
        CALL p_share_act(v_owner, p_client, 'share-password-refused', v_file, v_name, 'throttled',
                         CONCAT('share ', v_id));
        COMMIT;
        SELECT 10 AS code,
               GREATEST(TIMESTAMPDIFF(SECOND, v_now, v_window + INTERVAL 60 SECOND), 1)
                   AS retry_after,
               '' AS password;
        LEAVE main;
    END IF;
    UPDATE shares SET pw_window = v_window, pw_attempts = v_attempts + 1 WHERE id = v_id;
    COMMIT;
    SELECT 0 AS code, 0 AS retry_after, v_password AS password;
END//

-- Set 1: code. Records a wrong password given for the link.
CREATE PROCEDURE p_share_refused(
    IN p_token  TEXT CHARACTER SET ascii COLLATE ascii_bin,
    IN p_client TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_id    BIGINT UNSIGNED;
    DECLARE v_owner VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_file  BIGINT UNSIGNED;
    DECLARE v_name  VARCHAR(1024) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_id = NULL;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    SELECT s.id, s.owner, s.file_id, f.name INTO v_id, v_owner, v_file, v_name
        FROM shares s LEFT JOIN files f ON f.id = s.file_id
        WHERE s.token_hash = p_token;
    IF v_id IS NULL THEN
        SELECT 2 AS code;
        LEAVE main;
    END IF;
    START TRANSACTION;
    CALL p_share_act(v_owner, p_client, 'share-password-refused', v_file, v_name, 'refused',
                     CONCAT('share ', v_id));
    COMMIT;
    SELECT 0 AS code;
END//

DELIMITER ;
