-- Test-only catalogue procedures with the names and arguments the service
-- calls, answering with shapes the shipped procedures never produce: NULLs,
-- unexpected codes, wrong column counts, missing sets, paths outside the
-- storage root. They live in a database of their own, varnelo_fixtures, so
-- loading this file next to the shipped procedures never replaces them; a
-- service whose Db.Db names varnelo_fixtures meets these instead.
--
-- Every procedure is stateless and picks its answer from an argument, so
-- tests in parallel processes share it. A default answer echoes what the
-- procedure received, so tests can see the arguments the service bound.
SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE DATABASE IF NOT EXISTS varnelo_fixtures
    CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
GRANT ALL ON varnelo_fixtures.* TO 'varnelo'@'127.0.0.1';
GRANT ALL ON varnelo_fixtures.* TO 'varnelo'@'localhost';
USE varnelo_fixtures;

DELIMITER //

-- Chooses by the file name. 'no-row': an empty first set. 'null-code': a
-- NULL code. 'signal': the call fails. 'expect-empty': 0 only when the eight
-- texts arrived empty and path and link have their fixed lengths. Otherwise 0.
CREATE OR REPLACE PROCEDURE p_web_upload(
    IN p_signed TEXT, IN p_name TEXT, IN p_path TEXT, IN p_link TEXT, IN p_title TEXT,
    IN p_type TEXT, IN p_product TEXT, IN p_ptype TEXT, IN p_version TEXT,
    IN p_svnpath TEXT, IN p_tester TEXT, IN p_text TEXT)
BEGIN
    CASE p_name
        WHEN 'no-row' THEN SELECT 0 AS code, 1 AS id FROM DUAL WHERE 1 = 0;
        WHEN 'null-code' THEN SELECT NULL AS code, 1 AS id;
        WHEN 'signal' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'fixture failure';
        WHEN 'rolled-back' THEN SELECT 5 AS code, 1 AS id;
        WHEN 'expect-empty' THEN
            SELECT IF(CONCAT(p_title, p_type, p_product, p_ptype, p_version, p_svnpath,
                             p_tester, p_text) = ''
                      AND CHAR_LENGTH(p_path) = 100 AND CHAR_LENGTH(p_link) = 99
                      AND p_signed <> '', 0, 3) AS code,
                   1 AS id;
        ELSE SELECT 0 AS code, 1 AS id;
    END CASE;
END//

-- Chooses by the last segment of the link.
CREATE OR REPLACE PROCEDURE p_web_get_link_file(IN p_link TEXT)
BEGIN
    CASE SUBSTRING_INDEX(p_link, '/', -1)
        WHEN 'null-name' THEN SELECT 1 AS id, NULL AS name;
        WHEN 'crlf-name' THEN
            SELECT 1 AS id, CONCAT('  a', CHAR(13), CHAR(10), 'b; 名.txt  ') AS name;
        WHEN 'no-row' THEN SELECT 1 AS id, 'x' AS name FROM DUAL WHERE 1 = 0;
        WHEN 'signal' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'fixture failure';
        ELSE SELECT 1 AS id, 'fixture.bin' AS name;
    END CASE;
END//

-- Chooses by the id. The default echoes account and id in a full row.
CREATE OR REPLACE PROCEDURE p_web_get_finfo(IN p_signed TEXT, IN p_id TEXT)
BEGIN
    CASE p_id
        WHEN 'one-column' THEN
            SELECT 0 AS code;
            SELECT 'other' AS `text`, '/l/1' AS link;
        WHEN 'null-uploader' THEN
            SELECT 'n', 'p', 't', 'ty', 'pr', NULL, '2024-01-02 03:04:05', 'pt', 'v', 's',
                   'te', 'tx';
        WHEN 'many-asso' THEN
            SELECT 'n', 'p', 't', 'ty', 'pr', 'u', '2024-01-02 03:04:05', 'pt', 'v', 's',
                   'te', 'tx';
            WITH RECURSIVE seq (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 31)
            SELECT CONCAT('entry ', i) AS `text`, CONCAT('/l/', i) AS link FROM seq ORDER BY i;
        WHEN 'asso-null' THEN
            SELECT 'n', 'p', 't', 'ty', 'pr', 'u', '2024-01-02 03:04:05', 'pt', 'v', 's',
                   'te', 'tx';
            SELECT 'no link' AS `text`, NULL AS link
            UNION ALL SELECT NULL, '/l/2';
        WHEN 'no-row' THEN SELECT 'n' AS name FROM DUAL WHERE 1 = 0;
        WHEN 'signal' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'fixture failure';
        ELSE
            SELECT p_id, p_signed, 't', 'ty', 'pr', 'u', '2024-01-02 03:04:05', 'pt', 'v', 's',
                   'te', 'tx';
    END CASE;
END//

-- Chooses by the id. 'expect-empty': 0 only when the eight texts arrived empty.
CREATE OR REPLACE PROCEDURE p_web_change_file(
    IN p_signed TEXT, IN p_id TEXT, IN p_name TEXT, IN p_title TEXT, IN p_type TEXT,
    IN p_product TEXT, IN p_ptype TEXT, IN p_version TEXT, IN p_svnpath TEXT, IN p_text TEXT)
BEGIN
    CASE p_id
        WHEN 'two' THEN SELECT 2 AS code;
        WHEN 'null-code' THEN SELECT NULL AS code;
        WHEN 'text-code' THEN SELECT 'abc' AS code;
        WHEN 'no-row' THEN SELECT 0 AS code FROM DUAL WHERE 1 = 0;
        WHEN 'signal' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'fixture failure';
        WHEN 'expect-empty' THEN
            SELECT IF(CONCAT(p_name, p_title, p_type, p_product, p_ptype, p_version, p_svnpath,
                             p_text) = '' AND p_signed <> '', 0, 3) AS code;
        ELSE SELECT 0 AS code;
    END CASE;
END//

-- The id is "<code>:<path>": the code as given ('null' for NULL) and the path
-- as given ('null' for NULL). 'no-row' and 'signal' as elsewhere.
CREATE OR REPLACE PROCEDURE p_web_delfile(IN p_signed TEXT, IN p_id TEXT)
BEGIN
    DECLARE v_code TEXT DEFAULT SUBSTRING_INDEX(p_id, ':', 1);
    DECLARE v_path TEXT DEFAULT SUBSTRING(p_id, CHAR_LENGTH(SUBSTRING_INDEX(p_id, ':', 1)) + 2);
    CASE p_id
        WHEN 'no-row' THEN SELECT 0 AS code, '' AS path FROM DUAL WHERE 1 = 0;
        WHEN 'signal' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'fixture failure';
        ELSE
            SELECT IF(v_code = 'null', NULL, CAST(v_code AS SIGNED)) AS code,
                   IF(v_path = 'null', NULL, v_path) AS path;
    END CASE;
END//

-- Chooses by the query. The default echoes the paging arguments in set 1 and
-- query and account in one hit.
CREATE OR REPLACE PROCEDURE p_web_page(
    IN p_signed TEXT, IN p_query TEXT, IN p_pageid BIGINT, IN p_pagesize BIGINT)
BEGIN
    CASE p_query
        WHEN 'null-time' THEN
            SELECT 1 AS pageid, 15 AS pagesize, 1 AS totalPage, 2 AS totalRows;
            SELECT 'id1' AS id, 'name1' AS name, 'fname1' AS fname, 'prod1' AS product,
                   'type1' AS `type`, NULL AS `time`, 'up1' AS uploader, 1 AS editable,
                   '/dl/1' AS download
            UNION ALL SELECT 'id2', 'name2', 'fname2', 'prod2', 'type2', '2024-01-02 03:04:05',
                   'up2', 1, '/dl/2';
        WHEN 'editable-two' THEN
            SELECT 1 AS pageid, 15 AS pagesize, 1 AS totalPage, 2 AS totalRows;
            SELECT 'id1' AS id, 'name1' AS name, 'fname1' AS fname, 'prod1' AS product,
                   'type1' AS `type`, '2024-01-02 03:04:05' AS `time`, 'up1' AS uploader,
                   2 AS editable, '/dl/1' AS download
            UNION ALL SELECT 'id2', 'name2', 'fname2', 'prod2', 'type2', '2024-01-02 03:04:05',
                   'up2', 'True', '/dl/2';
        WHEN 'set1-only' THEN SELECT 3 AS pageid, 20 AS pagesize, 4 AS totalPage, 61 AS totalRows;
        WHEN 'empty-set2' THEN
            SELECT 1 AS pageid, 15 AS pagesize, 0 AS totalPage, 0 AS totalRows;
            SELECT 'id' AS id FROM DUAL WHERE 1 = 0;
        WHEN 'no-row' THEN SELECT 1 AS pageid FROM DUAL WHERE 1 = 0;
        WHEN 'signal' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'fixture failure';
        WHEN 'huge-page' THEN
            SELECT 1 AS pageid, 9223372036854775807 AS pagesize, 1 AS totalPage, 2 AS totalRows;
            SELECT 'id1', 'n1', 'f1', 'p1', 't1', '2024-01-02 03:04:05', 'u1', 0, '/dl/1'
            UNION ALL SELECT 'id2', 'n2', 'f2', 'p2', 't2', '2024-01-02 03:04:05', 'u2', 1, '/dl/2';
        WHEN 'negative-page' THEN
            SELECT 1 AS pageid, -5 AS pagesize, 1 AS totalPage, 1 AS totalRows;
            SELECT 'id1', 'n1', 'f1', 'p1', 't1', '2024-01-02 03:04:05', 'u1', 0, '/dl/1';
        ELSE
            SELECT p_pageid AS pageid, p_pagesize AS pagesize, 0 AS totalPage, 0 AS totalRows;
            SELECT 'echo' AS id, p_query AS name, p_signed AS fname, '' AS product, '' AS `type`,
                   '' AS `time`, '' AS uploader, 0 AS editable, '' AS download;
    END CASE;
END//

DELIMITER ;
