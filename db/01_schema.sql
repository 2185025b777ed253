-- Varnelo catalogue database: tables and seed data.
-- Loads into MariaDB 10.11 and MySQL 8 as it stands, and loading it again
-- changes nothing. The database itself is chosen by whoever loads the file.
SET NAMES utf8mb4;

-- Roles are referenced by name, so a role can be read without a join.
CREATE TABLE IF NOT EXISTS roles (
    name  VARCHAR(32)  NOT NULL,
    title VARCHAR(64)  NOT NULL DEFAULT '',
    PRIMARY KEY (name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- password = SHA2(CONCAT(salt, hex MD5 of the clear text), 256): login only
-- ever sends the hex MD5, and the clear text is never stored.
-- status '100' is the only active state; any other value locks the account.
CREATE TABLE IF NOT EXISTS users (
    id       INT UNSIGNED NOT NULL AUTO_INCREMENT,
    account  VARCHAR(64)  NOT NULL,
    name     VARCHAR(128) NOT NULL DEFAULT '',
    depart   VARCHAR(128) NOT NULL DEFAULT '',
    role     VARCHAR(32)  NOT NULL DEFAULT 'user',
    status   VARCHAR(16)  NOT NULL DEFAULT '100',
    salt     CHAR(32)     NOT NULL,
    password CHAR(64)     NOT NULL,
    icon     VARCHAR(255) NOT NULL DEFAULT '',
    created  DATETIME     NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (id),
    UNIQUE KEY uk_users_account (account),
    KEY ix_users_role (role),
    CONSTRAINT fk_users_role FOREIGN KEY (role) REFERENCES roles (name)
        ON UPDATE CASCADE
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The front end's navigation per role, in the order of sort.
CREATE TABLE IF NOT EXISTS menus (
    id    INT UNSIGNED NOT NULL AUTO_INCREMENT,
    role  VARCHAR(32)  NOT NULL,
    name  VARCHAR(64)  NOT NULL,
    title VARCHAR(128) NOT NULL DEFAULT '',
    url   VARCHAR(255) NOT NULL DEFAULT '',
    sort  INT          NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    UNIQUE KEY uk_menus_role_name (role, name),
    CONSTRAINT fk_menus_role FOREIGN KEY (role) REFERENCES roles (name)
        ON UPDATE CASCADE ON DELETE CASCADE
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One catalogue entry per download link (a re-upload of the same name in the
-- same year updates the entry). The lengths bound what one entry may hold, so
-- that its search text always fits files_search.hay.
CREATE TABLE IF NOT EXISTS files (
    id       BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    name     VARCHAR(1024) NOT NULL DEFAULT '',
    path     VARCHAR(1024) NOT NULL DEFAULT '',
    link     VARCHAR(512)  CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
    title    VARCHAR(1024) NOT NULL DEFAULT '',
    `type`   VARCHAR(255)  NOT NULL DEFAULT '',
    product  VARCHAR(255)  NOT NULL DEFAULT '',
    ptype    VARCHAR(255)  NOT NULL DEFAULT '',
    version  VARCHAR(255)  NOT NULL DEFAULT '',
    svnpath  VARCHAR(2048) NOT NULL DEFAULT '',
    tester   VARCHAR(255)  NOT NULL DEFAULT '',
    `text`   VARCHAR(8000) NOT NULL DEFAULT '',
    uploader VARCHAR(64)   NOT NULL,
    mtime    DATETIME      NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (id),
    UNIQUE KEY uk_files_link (link),
    KEY ix_files_product (product, mtime, id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- What the search scans, one narrow row per entry, kept by the procedures that
-- write files. hay holds the searchable fields lower-cased and joined by a
-- space, as bytes: a search word holds no white space, so it cannot match
-- across two fields, and a byte search over one short column costs a fraction
-- of a case-insensitive LIKE over eight columns of the wide row. The key is
-- the order of the hits, so a page is read in key order and the scan stops as
-- soon as the page is full.
CREATE TABLE IF NOT EXISTS files_search (
    mtime DATETIME        NOT NULL,
    id    BIGINT UNSIGNED NOT NULL,
    hay   VARBINARY(65000) NOT NULL,
    PRIMARY KEY (mtime DESC, id DESC),
    UNIQUE KEY uk_files_search_id (id),
    CONSTRAINT fk_files_search_id FOREIGN KEY (id) REFERENCES files (id)
        ON DELETE CASCADE
) ENGINE = InnoDB DEFAULT CHARSET = binary;

-- The catalogue's generation: triggers on files and files_search count every
-- change in the changing transaction itself, so a search that read generation
-- g before reading the entries never saw less than generation g. One row, so
-- every change of the catalogue is ordered by its lock (and, in a cluster,
-- two writers on different nodes conflict instead of caching stale answers).
CREATE TABLE IF NOT EXISTS search_gen (
    id  TINYINT UNSIGNED NOT NULL,
    gen BIGINT UNSIGNED  NOT NULL,
    PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = binary;
INSERT IGNORE INTO search_gen (id, gen) VALUES (1, 0);

-- Answers of searches, valid while the catalogue is at their generation: the
-- total and the first ids in hit order. Counting every hit of a frequent word
-- means reading the whole search table, and teams repeat their searches
-- (the front page listing, the next page of the same words) far more often
-- than they change the catalogue. Keyed by the SHA-256 of the search words
-- as the search reads them.
CREATE TABLE IF NOT EXISTS search_cache (
    words_key BINARY(32)      NOT NULL,
    gen       BIGINT UNSIGNED NOT NULL,
    hits      BIGINT          NOT NULL,
    total     BIGINT          NOT NULL,
    ids       MEDIUMTEXT      CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
    PRIMARY KEY (words_key),
    KEY ix_search_cache_gen (gen)
) ENGINE = InnoDB DEFAULT CHARSET = binary;

INSERT IGNORE INTO roles (name, title) VALUES
    ('admin', '管理员'),
    ('user', '普通用户');

INSERT IGNORE INTO menus (role, name, title, url, sort) VALUES
    ('admin', 'files', '文件目录', '/#/files', 10),
    ('admin', 'upload', '上传文件', '/#/upload', 20),
    ('admin', 'users', '用户管理', '/#/users', 30),
    ('admin', 'me', '我的账号', '/#/me', 40),
    ('user', 'files', '文件目录', '/#/files', 10),
    ('user', 'upload', '上传文件', '/#/upload', 20),
    ('user', 'me', '我的账号', '/#/me', 40);
