-- Test-only: the definition of a search hit, written as plainly as it can be,
-- for the property test of the search (tests/db/search_procedures_test.cpp),
-- which compares p_web_page against it. Same arguments and result sets as
-- p_web_page; it reads every entry of files and nothing of the search tables.
--
-- The query's words are the runs of characters between white space (blank,
-- tab, line feed, vertical tab, form feed, carriage return, no-break space,
-- ideographic space). An entry is a hit when each word, lower-cased, occurs
-- as a run of bytes in one of its fields lower-cased: name, title, type,
-- product, ptype, version, tester, text. Newest first (mtime, then id).
-- Loadable again and again.
SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

DELIMITER //

DROP PROCEDURE IF EXISTS test_search_reference //
CREATE PROCEDURE test_search_reference(
    IN p_signed   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_query    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_pageid   BIGINT,
    IN p_pagesize BIGINT)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_page   BIGINT DEFAULT IF(p_pageid IS NULL OR p_pageid < 1, 1, p_pageid);
    DECLARE v_size   BIGINT DEFAULT CASE WHEN p_pagesize IS NULL OR p_pagesize < 1 THEN 15
                                         WHEN p_pagesize > 500 THEN 500
                                         ELSE p_pagesize END;
    DECLARE v_rest   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_word   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_words  LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT '[]';
    DECLARE v_me     VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_admin  INT DEFAULT 0;
    DECLARE v_total  BIGINT DEFAULT 0;
    DECLARE v_pages  BIGINT DEFAULT 0;
    DECLARE v_offset BIGINT DEFAULT 0;
    DECLARE v_count  BIGINT DEFAULT 0;

    SELECT MAX(account), COALESCE(MAX(role = 'admin'), 0) INTO v_me, v_admin
        FROM users
        WHERE account = p_signed AND status = '100';

    SET v_rest = REGEXP_REPLACE(COALESCE(p_query, ''),
                                '[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{3000}]+', ' ');
    SET v_rest = TRIM(v_rest);
    WHILE CHAR_LENGTH(v_rest) > 0 DO
        SET v_word = SUBSTRING_INDEX(v_rest, ' ', 1);
        SET v_rest = TRIM(SUBSTRING(v_rest, CHAR_LENGTH(v_word) + 1));
        SET v_words = JSON_ARRAY_APPEND(v_words, '$',
                                        LOWER(CONVERT(v_word USING utf8mb4) COLLATE utf8mb4_general_ci));
    END WHILE;

    IF v_me IS NOT NULL THEN
        SELECT COUNT(*) INTO v_total
            FROM files f
            WHERE NOT EXISTS (
                SELECT 1
                FROM JSON_TABLE(v_words, '$[*]' COLUMNS (w TEXT CHARACTER SET utf8mb4 PATH '$')) AS q
                WHERE NOT (INSTR(CAST(LOWER(f.name) AS BINARY), CAST(q.w AS BINARY)) > 0
                           OR INSTR(CAST(LOWER(f.title) AS BINARY), CAST(q.w AS BINARY)) > 0
                           OR INSTR(CAST(LOWER(f.`type`) AS BINARY), CAST(q.w AS BINARY)) > 0
                           OR INSTR(CAST(LOWER(f.product) AS BINARY), CAST(q.w AS BINARY)) > 0
                           OR INSTR(CAST(LOWER(f.ptype) AS BINARY), CAST(q.w AS BINARY)) > 0
                           OR INSTR(CAST(LOWER(f.version) AS BINARY), CAST(q.w AS BINARY)) > 0
                           OR INSTR(CAST(LOWER(f.tester) AS BINARY), CAST(q.w AS BINARY)) > 0
                           OR INSTR(CAST(LOWER(f.`text`) AS BINARY), CAST(q.w AS BINARY)) > 0));
        SET v_pages = (v_total + v_size - 1) DIV v_size;
        IF v_page <= v_pages THEN
            SET v_offset = (v_page - 1) * v_size, v_count = v_size;
        END IF;
    END IF;

    SELECT v_page AS pageid, v_size AS pagesize, v_pages AS totalPage, v_total AS totalRows;
    SELECT f.id, IF(f.title = '', f.name, f.title) AS name, f.name AS fname, f.product,
           f.`type`, DATE_FORMAT(f.mtime, '%Y-%m-%d %H:%i:%s') AS `time`, f.uploader,
           IF(v_admin OR f.uploader = v_me, 1, 0) AS editable, f.link AS download
        FROM files f
        WHERE v_me IS NOT NULL
          AND NOT EXISTS (
            SELECT 1
            FROM JSON_TABLE(v_words, '$[*]' COLUMNS (w TEXT CHARACTER SET utf8mb4 PATH '$')) AS q
            WHERE NOT (INSTR(CAST(LOWER(f.name) AS BINARY), CAST(q.w AS BINARY)) > 0
                       OR INSTR(CAST(LOWER(f.title) AS BINARY), CAST(q.w AS BINARY)) > 0
                       OR INSTR(CAST(LOWER(f.`type`) AS BINARY), CAST(q.w AS BINARY)) > 0
                       OR INSTR(CAST(LOWER(f.product) AS BINARY), CAST(q.w AS BINARY)) > 0
                       OR INSTR(CAST(LOWER(f.ptype) AS BINARY), CAST(q.w AS BINARY)) > 0
                       OR INSTR(CAST(LOWER(f.version) AS BINARY), CAST(q.w AS BINARY)) > 0
                       OR INSTR(CAST(LOWER(f.tester) AS BINARY), CAST(q.w AS BINARY)) > 0
                       OR INSTR(CAST(LOWER(f.`text`) AS BINARY), CAST(q.w AS BINARY)) > 0))
        ORDER BY f.mtime DESC, f.id DESC
        LIMIT v_offset, v_count;
END //

DELIMITER ;
