-- Test-only procedures whose answers have the odd shapes a caller must cope
-- with: no result set, NULLs, wrong column counts, missing or empty sets,
-- values of every kind the reading rules convert. Loadable again and again.
SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS test_texts (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    v VARCHAR(200) NOT NULL
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

DELIMITER //

-- Only the status a CALL always ends with.
DROP PROCEDURE IF EXISTS test_status_only //
CREATE PROCEDURE test_status_only(IN a VARCHAR(20))
BEGIN
    DECLARE unused VARCHAR(20);
    SET unused = a;
END //

-- The arguments back, with what the server thinks of them.
DROP PROCEDURE IF EXISTS test_echo //
CREATE PROCEDURE test_echo(IN t TEXT, IN n BIGINT)
BEGIN
    SELECT t, n, t IS NULL, LENGTH(t), HEX(t);
END //

-- Set 1 shaped like the login row (code, name, role, icon) with the icon
-- NULL, then two sets of rows.
DROP PROCEDURE IF EXISTS test_login_shape //
CREATE PROCEDURE test_login_shape()
BEGIN
    SELECT 0 AS code, 'Ann' AS name, 'admin' AS role, NULL AS icon;
    SELECT 'files' AS name, 'Files' AS title, '/files' AS url
    UNION ALL SELECT 'users', 'Users', '/users';
    SELECT 'admin' AS role;
END //

-- One first-set row by name of the case, for the result-code rules.
DROP PROCEDURE IF EXISTS test_code //
CREATE PROCEDURE test_code(IN which VARCHAR(20))
BEGIN
    CASE which
        WHEN 'zero' THEN SELECT 0 AS code;
        WHEN 'seven' THEN SELECT 7 AS code;
        WHEN 'negative' THEN SELECT -3 AS code;
        WHEN 'big' THEN SELECT 9223372036854775807 AS code;
        WHEN 'too-big' THEN SELECT 9223372036854775808 AS code;
        WHEN 'null' THEN SELECT NULL AS code;
        WHEN 'text' THEN SELECT 'abc' AS code;
        WHEN 'digits' THEN SELECT '12' AS code;
        WHEN 'plus' THEN SELECT '+5' AS code;
        WHEN 'spaced' THEN SELECT ' 5' AS code;
        WHEN 'empty-text' THEN SELECT '' AS code;
        WHEN 'fraction' THEN SELECT 1.5 AS code;
        WHEN 'wide' THEN SELECT 0 AS code, 'extra' AS extra;
        WHEN 'no-row' THEN SELECT 0 AS code FROM DUAL WHERE FALSE;
        ELSE BEGIN END;
    END CASE;
END //

-- The upload row (code, file id) and the removal row (code, stored path)
-- with a late column that does not convert.
DROP PROCEDURE IF EXISTS test_code_and_more //
CREATE PROCEDURE test_code_and_more(IN which VARCHAR(20))
BEGIN
    CASE which
        WHEN 'id' THEN SELECT 0 AS code, 42 AS id;
        WHEN 'null-id' THEN SELECT 0 AS code, NULL AS id;
        WHEN 'text-id' THEN SELECT 1 AS code, 'x42' AS id;
        WHEN 'path' THEN SELECT 0 AS code, './a/b' AS path;
        ELSE SELECT 0 AS code, 1 AS id, 2 AS more;
    END CASE;
END //

-- A paging row and nothing after it.
DROP PROCEDURE IF EXISTS test_missing_second //
CREATE PROCEDURE test_missing_second()
BEGIN
    SELECT 1 AS pageid, 15 AS pagesize, 0 AS totalPage, 0 AS totalRows;
END //

-- A paging row and a second set without rows.
DROP PROCEDURE IF EXISTS test_empty_second //
CREATE PROCEDURE test_empty_second()
BEGIN
    SELECT 1 AS pageid, 15 AS pagesize, 0 AS totalPage, 0 AS totalRows;
    SELECT 1 AS id, 'n' AS name, 'f' AS fname, 'p' AS product, 't' AS type,
           NOW() AS time, 'u' AS uploader, 1 AS editable, '/d' AS download
    FROM DUAL WHERE FALSE;
END //

-- Rows of (label, value) for the boolean rules: texts in set 1, integers in
-- set 2.
DROP PROCEDURE IF EXISTS test_booleans //
CREATE PROCEDURE test_booleans()
BEGIN
    SELECT '1' AS label, '1' AS v
    UNION ALL SELECT 't', 't' UNION ALL SELECT 'T', 'T'
    UNION ALL SELECT 'TRUE', 'TRUE' UNION ALL SELECT 'true', 'true'
    UNION ALL SELECT 'True', 'True' UNION ALL SELECT '0', '0'
    UNION ALL SELECT 'f', 'f' UNION ALL SELECT 'F', 'F'
    UNION ALL SELECT 'FALSE', 'FALSE' UNION ALL SELECT 'false', 'false'
    UNION ALL SELECT 'False', 'False' UNION ALL SELECT 'tRUE', 'tRUE'
    UNION ALL SELECT 'yes', 'yes' UNION ALL SELECT 'empty', ''
    UNION ALL SELECT '2', '2' UNION ALL SELECT ' 1', ' 1'
    UNION ALL SELECT 'null', NULL;
    SELECT 'int 1' AS label, 1 AS v
    UNION ALL SELECT 'int 0', 0 UNION ALL SELECT 'int 2', 2
    UNION ALL SELECT 'int -1', -1;
END //

-- Date-time values as the server sends them.
DROP PROCEDURE IF EXISTS test_datetimes //
CREATE PROCEDURE test_datetimes()
BEGIN
    SELECT CAST('2024-02-29 13:05:09' AS DATETIME) AS dt,
           CAST('2024-02-29' AS DATE) AS d,
           CAST('2024-02-29 13:05:09.123' AS DATETIME(3)) AS dt3,
           CAST('2024-02-29 00:00:00' AS DATETIME) AS midnight;
END //

-- Stores a text and answers with what was stored and how.
DROP PROCEDURE IF EXISTS test_store_text //
CREATE PROCEDURE test_store_text(IN v VARCHAR(200))
BEGIN
    INSERT INTO test_texts (v) VALUES (v);
    SELECT id, t.v, HEX(t.v), CHAR_LENGTH(t.v) FROM test_texts t WHERE id = LAST_INSERT_ID();
END //

-- Long values in varying sizes, so that columns outgrow their buffers in
-- the middle of a set; then a short second set.
DROP PROCEDURE IF EXISTS test_long_values //
CREATE PROCEDURE test_long_values()
BEGIN
    SELECT 5 AS n, REPEAT('a', 5) AS ascii, REPEAT('é', 5) AS wide
    UNION ALL SELECT 300, REPEAT('b', 300), REPEAT('é', 300)
    UNION ALL SELECT 70000, REPEAT('c', 70000), REPEAT('é', 70000)
    UNION ALL SELECT 3, REPEAT('d', 3), REPEAT('é', 3);
    SELECT 'after' AS tail;
END //

-- Many rows in set 1 of which a caller reads one, then set 2.
DROP PROCEDURE IF EXISTS test_many_rows //
CREATE PROCEDURE test_many_rows(IN n INT)
BEGIN
    WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < n)
    SELECT i FROM seq;
    SELECT 'second' AS tail;
END //

-- Fails before any result set.
DROP PROCEDURE IF EXISTS test_signal //
CREATE PROCEDURE test_signal()
BEGIN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test procedure';
END //

-- Fails after its first result set.
DROP PROCEDURE IF EXISTS test_signal_after_row //
CREATE PROCEDURE test_signal_after_row()
BEGIN
    SELECT 0 AS code;
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'failed after the first set';
END //

-- The id of the server-side connection that runs the call.
DROP PROCEDURE IF EXISTS test_connection_id //
CREATE PROCEDURE test_connection_id()
BEGIN
    SELECT CONNECTION_ID() AS id, @@character_set_client, @@character_set_connection,
           @@collation_connection, @@character_set_results;
END //

DELIMITER ;
