-- Varnelo catalogue database: narrowing a search by type, product, uploader
-- and upload time, and the values the front end suggests for them. Optional:
-- a catalogue without this file answers the plain search as before, and the
-- service says that narrowing is not available. Loads after
-- 03_search_index.sql, into MariaDB 10.11 and MySQL 8, again and again.
--
-- * Indexes on files of each filter with the upload time after it:
--   (type, mtime, id), (product, mtime, id), (uploader, mtime, id) and
--   (mtime, id). An equality filter with a time range is one range of one of
--   them, read newest first, so a page stops as soon as it is full and a
--   total counts the range and nothing else.
-- * search_facet: how many entries carry each type, product and uploader,
--   and how many were uploaded on each day, kept by triggers on files in the
--   writing transaction. It answers the suggestions (most used first, an
--   index-only read), the total of a single equality filter and (days inside
--   the range, plus the two days at its ends counted from the time index)
--   the total of a time range alone, and tells which filter index is the
--   narrowest.
SET NAMES utf8mb4;

-- kind: 1 type, 2 product, 3 uploader, 4 day of the upload time
-- ('YYYY-MM-DD', so that text order is time order). The value compares as the column it
-- counts (utf8mb4_general_ci), so 'PDF' and 'pdf' are one value, as they are
-- one value to the filter.
CREATE TABLE IF NOT EXISTS search_facet (
    kind  TINYINT UNSIGNED NOT NULL,
    value VARCHAR(255)     NOT NULL,
    n     BIGINT           NOT NULL,
    PRIMARY KEY (kind, value),
    KEY ix_search_facet_used (kind, n, value)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- built 0: the counts are to be made from files (the last step of this file).
CREATE TABLE IF NOT EXISTS search_facet_state (
    id    TINYINT UNSIGNED NOT NULL,
    built TINYINT          NOT NULL,
    PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = binary;
INSERT IGNORE INTO search_facet_state (id, built) VALUES (1, 0);

DROP PROCEDURE IF EXISTS p_search_filter_add_index;
DROP PROCEDURE IF EXISTS p_search_facet_count;
DROP PROCEDURE IF EXISTS p_search_facet_change;
DROP PROCEDURE IF EXISTS p_search_facet_build;
DROP PROCEDURE IF EXISTS p_web_page_filter;
DROP PROCEDURE IF EXISTS p_web_search_facets;

DELIMITER //

-- Adds an index to files unless it is there (MySQL 8 has no ADD KEY IF NOT
-- EXISTS). Only this file's fixed names and columns come here.
CREATE PROCEDURE p_search_filter_add_index(IN p_name VARCHAR(64), IN p_columns VARCHAR(255))
    SQL SECURITY INVOKER
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.statistics
                   WHERE table_schema = DATABASE() AND table_name = 'files'
                     AND index_name = p_name) THEN
        SET @search_filter_ddl = CONCAT('ALTER TABLE files ADD KEY ', p_name, ' (', p_columns, ')');
        PREPARE s FROM @search_filter_ddl;
        EXECUTE s;
        DEALLOCATE PREPARE s;
    END IF;
END//

CREATE PROCEDURE p_search_facet_count(
    IN p_kind  TINYINT UNSIGNED,
    IN p_value VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_delta INT)
    SQL SECURITY INVOKER
BEGIN
    INSERT INTO search_facet (kind, value, n) VALUES (p_kind, p_value, p_delta)
        ON DUPLICATE KEY UPDATE n = n + VALUES(n);
END//

-- One change of an entry, called by the triggers of files: NULL old values
-- for an insertion, NULL new ones for a removal. An edit that keeps the
-- values and the day touches nothing.
CREATE PROCEDURE p_search_facet_change(
    IN p_old_type     VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_old_product  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_old_uploader VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_old_mtime    DATETIME,
    IN p_new_type     VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_new_product  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_new_uploader VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_new_mtime    DATETIME)
    SQL SECURITY INVOKER
BEGIN
    -- <=> compares under the column's collation: a change of case alone,
    -- which the filter does not see either, keeps the count, and a NULL (no
    -- old or no new row) is always a change.
    IF NOT (p_old_type <=> p_new_type) THEN
        IF p_old_type IS NOT NULL THEN CALL p_search_facet_count(1, p_old_type, -1); END IF;
        IF p_new_type IS NOT NULL THEN CALL p_search_facet_count(1, p_new_type, 1); END IF;
    END IF;
    IF NOT (p_old_product <=> p_new_product) THEN
        IF p_old_product IS NOT NULL THEN CALL p_search_facet_count(2, p_old_product, -1); END IF;
        IF p_new_product IS NOT NULL THEN CALL p_search_facet_count(2, p_new_product, 1); END IF;
    END IF;
    IF NOT (p_old_uploader <=> p_new_uploader) THEN
        IF p_old_uploader IS NOT NULL THEN CALL p_search_facet_count(3, p_old_uploader, -1); END IF;
        IF p_new_uploader IS NOT NULL THEN CALL p_search_facet_count(3, p_new_uploader, 1); END IF;
    END IF;
    IF NOT (DATE(p_old_mtime) <=> DATE(p_new_mtime)) THEN
        IF p_old_mtime IS NOT NULL THEN
            CALL p_search_facet_count(4, DATE_FORMAT(p_old_mtime, '%Y-%m-%d'), -1);
        END IF;
        IF p_new_mtime IS NOT NULL THEN
            CALL p_search_facet_count(4, DATE_FORMAT(p_new_mtime, '%Y-%m-%d'), 1);
        END IF;
    END IF;
END//

-- Counts every value from files once, holding the generation row that every
-- writer of the catalogue takes, so no change slips between the count and
-- the triggers. Does nothing once built. About a second per 100,000 entries.
CREATE PROCEDURE p_search_facet_build()
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_built INT;
    DECLARE v_gen   BIGINT UNSIGNED;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;
    START TRANSACTION;
    SELECT gen INTO v_gen FROM search_gen WHERE id = 1 FOR UPDATE;
    SELECT built INTO v_built FROM search_facet_state WHERE id = 1 FOR UPDATE;
    IF v_built = 1 THEN
        COMMIT;
        LEAVE main;
    END IF;
    DELETE FROM search_facet;
    INSERT INTO search_facet (kind, value, n)
        SELECT 1, `type`, COUNT(*) FROM files GROUP BY `type`;
    INSERT INTO search_facet (kind, value, n)
        SELECT 2, product, COUNT(*) FROM files GROUP BY product;
    INSERT INTO search_facet (kind, value, n)
        SELECT 3, uploader, COUNT(*) FROM files GROUP BY uploader;
    INSERT INTO search_facet (kind, value, n)
        SELECT 4, DATE_FORMAT(mtime, '%Y-%m-%d'), COUNT(*) FROM files GROUP BY DATE_FORMAT(mtime, '%Y-%m-%d');
    UPDATE search_facet_state SET built = 1 WHERE id = 1;
    COMMIT;
END//

-- Set 1: pageid, pagesize, totalPage, totalRows; set 2: the hits, newest
-- first: the same shapes, paging values, permissions and word matching as
-- p_web_page, narrowed to the entries whose type, product and uploader equal
-- the ones given (ignoring case; an empty text does not narrow) and whose
-- upload time lies within p_from .. p_to (both included; 'YYYY-MM-DD
-- HH:MM:SS' or empty).
--
-- Plans, by what the index can tell cheaply:
-- * no words: the filter index of the narrowest equality filter (by
--   search_facet), or the time index, read newest first; the total is the
--   kept count for a single equality filter, the kept day counts for a time
--   range alone, else a count of that range;
-- * words: the rarest three-byte run of the words (search_gram_count) and
--   the filter's range are both candidates. A candidate of the run costs a
--   look-up in four places; an entry of the filter's range is read in order
--   and probes the run's list once (a time range alone reads the search rows
--   in their own order, cheaper still), so the range is read while it holds
--   at most three (ten) times the run's entries, which is counted no further
--   than needed to tell. Words without a run, or an index still being
--   built, read the filter's range. Every hit is read once to count it
--   exactly; the ids of the page asked for are kept in the same pass.
-- Answers are not kept: a narrowed search is many word lists times many
-- filters, and each of them costs its candidates only.
CREATE PROCEDURE p_web_page_filter(
    IN p_signed   TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_query    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_pageid   BIGINT,
    IN p_pagesize BIGINT,
    IN p_type     TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_product  TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_uploader TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_from     VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    IN p_to       VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE c_all     BIGINT UNSIGNED DEFAULT 18446744073709551615;
    DECLARE v_page    BIGINT DEFAULT p_pageid;
    DECLARE v_size    BIGINT DEFAULT p_pagesize;
    DECLARE v_pages   BIGINT DEFAULT 0;
    DECLARE v_offset  BIGINT DEFAULT 0;
    DECLARE v_count   BIGINT DEFAULT 0;
    DECLARE v_total   BIGINT DEFAULT 0;
    DECLARE v_me      VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_me_role VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
    DECLARE v_words   INT DEFAULT 0;
    DECLARE v_n8      INT DEFAULT 0;
    DECLARE v_norm    TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_list    LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT '[]';
    DECLARE v_more    LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
    DECLARE v_match   TEXT CHARACTER SET ascii DEFAULT '';
    DECLARE v_where   TEXT CHARACTER SET ascii DEFAULT '';
    DECLARE v_index   VARCHAR(64) CHARACTER SET ascii;
    DECLARE v_index_n BIGINT;
    DECLARE v_n       BIGINT;
    DECLARE v_equal   INT DEFAULT 0;
    DECLARE v_upto    BIGINT UNSIGNED;
    DECLARE v_built   INT DEFAULT 0;
    DECLARE v_gram    BINARY(3);
    DECLARE v_gram_n  BIGINT;
    DECLARE v_gram2   BINARY(3);
    DECLARE v_from    TEXT CHARACTER SET ascii;
    DECLARE v_by_gram INT DEFAULT 0;
    DECLARE v_cap     BIGINT;
    DECLARE v_where_s TEXT CHARACTER SET ascii;
    DECLARE v_cols    TEXT CHARACTER SET ascii DEFAULT 'f.mtime, f.id';
    DECLARE v_order   TEXT CHARACTER SET ascii DEFAULT 'f.mtime DESC, f.id DESC';
    DECLARE v_ids     LONGTEXT CHARACTER SET ascii;
    DECLARE v_day_from DATE;
    DECLARE v_day_to   DATE;
    DECLARE v_known   INT DEFAULT 0;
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

    -- A bound the caller sent that is no time must never read as "no bound".
    SET @search_f_from = NULL, @search_f_to = NULL;
    IF COALESCE(p_from, '') <> '' THEN
        SET @search_f_from = IF(p_from REGEXP '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$',
                                CAST(p_from AS DATETIME), NULL);
        IF @search_f_from IS NULL THEN
            SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'p_web_page_filter: p_from is not a time';
        END IF;
    END IF;
    IF COALESCE(p_to, '') <> '' THEN
        SET @search_f_to = IF(p_to REGEXP '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$',
                              CAST(p_to AS DATETIME), NULL);
        IF @search_f_to IS NULL THEN
            SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'p_web_page_filter: p_to is not a time';
        END IF;
    END IF;
    SET @search_f_type = NULLIF(p_type, ''), @search_f_product = NULLIF(p_product, ''),
        @search_f_uploader = NULLIF(p_uploader, '');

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
    IF @search_f_type IS NULL AND @search_f_product IS NULL AND @search_f_uploader IS NULL
       AND @search_f_from IS NULL AND @search_f_to IS NULL THEN
        CALL p_web_page(p_signed, p_query, p_pageid, p_pagesize);
        LEAVE main;
    END IF;
    SET @search_f_me = v_me, @search_f_admin = (v_me_role = 'admin');

    -- The words as p_web_page has them (p_search_words). Only the number of
    -- a word goes into the statement's text; the word itself stays in its
    -- variable.
    CALL p_search_words(p_query, v_words, v_norm, v_list,
                        @search_f_w1, @search_f_w2, @search_f_w3, @search_f_w4,
                        @search_f_w5, @search_f_w6, @search_f_w7, @search_f_w8, v_more);
    WHILE v_n8 < LEAST(v_words, 8) DO
        SET v_n8 = v_n8 + 1;
        SET v_match = CONCAT(v_match, ' AND INSTR(s.hay, @search_f_w', v_n8, ') > 0');
    END WHILE;
    SET @search_f_more = v_more;
    IF v_more IS NOT NULL THEN
        SET v_match = CONCAT(v_match,
            ' AND NOT EXISTS (SELECT 1 FROM JSON_TABLE(@search_f_more, ''$[*]'' COLUMNS',
            ' (w TEXT CHARACTER SET utf8mb4 PATH ''$'')) AS m',
            ' WHERE INSTR(s.hay, CAST(m.w AS BINARY)) = 0)');
    END IF;

    -- A page's ids (up to 500) are gathered in one text.
    IF @@session.group_concat_max_len < 1048576 THEN
        SET SESSION group_concat_max_len = 1048576;
    END IF;
    COMMIT;
    SET TRANSACTION ISOLATION LEVEL REPEATABLE READ;
    START TRANSACTION WITH CONSISTENT SNAPSHOT;
    SELECT s.upto, COALESCE(b.built, 0) INTO v_upto, v_built
        FROM search_state s
        LEFT JOIN search_facet_state b ON b.id = 1
        WHERE s.id = 1;

    -- The narrowest equality filter drives; its kept count says how narrow.
    IF @search_f_type IS NOT NULL THEN
        SET v_where = CONCAT(v_where, ' AND f.`type` = @search_f_type'), v_equal = v_equal + 1;
        SELECT COALESCE(MAX(n), 0) INTO v_n FROM search_facet WHERE kind = 1 AND value = @search_f_type;
        SET v_index = 'ix_files_type', v_index_n = v_n;
    END IF;
    IF @search_f_product IS NOT NULL THEN
        SET v_where = CONCAT(v_where, ' AND f.product = @search_f_product'), v_equal = v_equal + 1;
        SELECT COALESCE(MAX(n), 0) INTO v_n FROM search_facet WHERE kind = 2 AND value = @search_f_product;
        IF v_index IS NULL OR v_n < v_index_n THEN
            SET v_index = 'ix_files_product', v_index_n = v_n;
        END IF;
    END IF;
    IF @search_f_uploader IS NOT NULL THEN
        SET v_where = CONCAT(v_where, ' AND f.uploader = @search_f_uploader'), v_equal = v_equal + 1;
        SELECT COALESCE(MAX(n), 0) INTO v_n FROM search_facet WHERE kind = 3 AND value = @search_f_uploader;
        IF v_index IS NULL OR v_n < v_index_n THEN
            SET v_index = 'ix_files_uploader', v_index_n = v_n;
        END IF;
    END IF;
    IF @search_f_from IS NOT NULL THEN
        SET v_where = CONCAT(v_where, ' AND f.mtime >= @search_f_from');
    END IF;
    IF @search_f_to IS NOT NULL THEN
        SET v_where = CONCAT(v_where, ' AND f.mtime <= @search_f_to');
    END IF;
    IF v_index IS NULL THEN
        SET v_index = 'ix_files_mtime';
    END IF;
    SET v_from = CONCAT(' FROM files f FORCE INDEX (', v_index, ')');

    IF v_words > 0 AND v_upto = c_all THEN
        CALL p_search_rarest(v_list, v_gram, v_gram_n, v_gram2);
    END IF;
    SET @search_f_gram = v_gram, @search_f_gram2 = COALESCE(v_gram2, v_gram);
    -- The time bounds as they apply to the search rows, whose key is the time.
    SET v_where_s = CONCAT(IF(@search_f_from IS NULL, '', ' AND s.mtime >= @search_f_from'),
                           IF(@search_f_to IS NULL, '', ' AND s.mtime <= @search_f_to'));

    IF v_gram IS NOT NULL AND v_gram_n = 0 THEN
        -- Nobody holds that run, so nobody holds the word.
        SET v_total = 0, v_known = 1;
    ELSEIF v_built = 1 AND v_equal > 0 AND v_index_n = 0 THEN
        -- Nobody carries one of the values.
        SET v_total = 0, v_known = 1;
    ELSEIF v_words > 0 THEN
        IF v_gram IS NOT NULL THEN
            -- The run's candidates cost a look-up each in four places; the
            -- filter's range is read in order and probes the run's list once
            -- per entry (a time range alone reads the search rows in their
            -- own order, cheaper still). Counted no further than needed to
            -- tell which is less work.
            SET v_cap = v_gram_n * IF(v_equal = 0, 10, 3) + 1;
            SET @search_f_sql = CONCAT('SELECT COUNT(*) INTO @search_f_n FROM (SELECT 1', v_from,
                                       ' WHERE 1 = 1', v_where, ' LIMIT ', v_cap, ') AS x');
            PREPARE search_f FROM @search_f_sql;
            EXECUTE search_f;
            DEALLOCATE PREPARE search_f;
            SET v_by_gram = (@search_f_n >= v_cap);
        END IF;
        IF v_by_gram = 1 AND v_equal = 0 THEN
            SET v_from = CONCAT(' FROM search_gram g',
                                ' STRAIGHT_JOIN search_gram g2 ON g2.gram = @search_f_gram2 AND g2.id = g.id',
                                ' STRAIGHT_JOIN files_search s ON s.id = g.id'),
                v_where = CONCAT(' AND g.gram = @search_f_gram', v_where_s),
                v_cols = 's.mtime, s.id', v_order = 's.mtime DESC, s.id DESC';
        ELSEIF v_by_gram = 1 THEN
            SET v_from = CONCAT(' FROM search_gram g',
                                ' STRAIGHT_JOIN search_gram g2 ON g2.gram = @search_f_gram2 AND g2.id = g.id',
                                ' STRAIGHT_JOIN files_search s ON s.id = g.id',
                                ' STRAIGHT_JOIN files f ON f.id = g.id'),
                v_where = CONCAT(' AND g.gram = @search_f_gram', v_where);
        ELSEIF v_equal = 0 THEN
            -- Words in a time range: the search rows of that range in their
            -- own order, the text at hand.
            SET v_from = ' FROM files_search s', v_where = v_where_s,
                v_cols = 's.mtime, s.id', v_order = 's.mtime DESC, s.id DESC';
        ELSEIF v_gram IS NOT NULL THEN
            SET v_from = CONCAT(v_from,
                                ' STRAIGHT_JOIN search_gram g ON g.gram = @search_f_gram AND g.id = f.id',
                                ' STRAIGHT_JOIN files_search s ON s.id = f.id');
        ELSE
            SET v_from = CONCAT(v_from, ' STRAIGHT_JOIN files_search s ON s.id = f.id');
        END IF;
    END IF;
    SET v_where = CONCAT(' WHERE 1 = 1', v_where, v_match);

    IF v_known = 1 OR v_words > 0 THEN
        SET v_ids = '';
        IF v_known = 0 THEN
            -- Every hit is read once anyway (the total is exact): count them
            -- and keep the ids of the page asked for in the same pass.
            SET @search_f_sql = CONCAT(
                'SELECT COUNT(*), GROUP_CONCAT(IF((h.rn - 1) DIV ', v_size, ' + 1 = ', v_page,
                ', h.id, NULL) ORDER BY h.rn SEPARATOR '','')',
                ' INTO @search_f_n, @search_f_ids',
                ' FROM (SELECT ', v_cols, ', ROW_NUMBER() OVER (ORDER BY ', v_order, ') AS rn',
                v_from, v_where, ') AS h');
            PREPARE search_f FROM @search_f_sql;
            EXECUTE search_f;
            DEALLOCATE PREPARE search_f;
            SET v_total = @search_f_n, v_ids = COALESCE(@search_f_ids, '');
        END IF;
        CALL p_util_page(v_page, v_size, v_total, v_pages, v_offset, v_count);
        SELECT v_page AS pageid, v_size AS pagesize, v_pages AS totalPage, v_total AS totalRows;
        SELECT e.id, IF(e.title = '', e.name, e.title) AS name, e.name AS fname, e.product,
               e.`type`, DATE_FORMAT(e.mtime, '%Y-%m-%d %H:%i:%s') AS `time`, e.uploader,
               IF(v_me_role = 'admin' OR e.uploader = v_me, 1, 0) AS editable, e.link AS download
            FROM JSON_TABLE(CONCAT('[', v_ids, ']'),
                            '$[*]' COLUMNS (pos FOR ORDINALITY, id BIGINT UNSIGNED PATH '$')) AS h
            JOIN files e ON e.id = h.id
            ORDER BY h.pos;
        COMMIT;
        LEAVE main;
    END IF;

    -- Filters alone: the total from the kept counts where they tell it, else
    -- a count of the range; the page read newest first, stopping when full.
    IF v_built = 1 AND v_equal = 1 AND @search_f_from IS NULL AND @search_f_to IS NULL THEN
        SET v_total = v_index_n;
    ELSEIF v_built = 1 AND v_equal = 0 THEN
        -- A time range alone: the kept counts of the days inside it, and
        -- the parts of the days at its ends from the time index.
        SET v_day_from = DATE(@search_f_from), v_day_to = DATE(@search_f_to);
        SELECT COALESCE(SUM(n), 0) INTO v_total
            FROM search_facet
            WHERE kind = 4
              AND (v_day_from IS NULL OR value > DATE_FORMAT(v_day_from, '%Y-%m-%d'))
              AND (v_day_to IS NULL OR value < DATE_FORMAT(v_day_to, '%Y-%m-%d'));
        IF v_day_from IS NOT NULL THEN
            SELECT COUNT(*) INTO v_n
                FROM files f FORCE INDEX (ix_files_mtime)
                WHERE f.mtime >= @search_f_from AND f.mtime < v_day_from + INTERVAL 1 DAY
                  AND (v_day_to IS NULL OR f.mtime <= @search_f_to);
            SET v_total = v_total + v_n;
        END IF;
        IF v_day_to IS NOT NULL AND (v_day_from IS NULL OR v_day_to > v_day_from) THEN
            SELECT COUNT(*) INTO v_n
                FROM files f FORCE INDEX (ix_files_mtime)
                WHERE f.mtime >= v_day_to AND f.mtime <= @search_f_to;
            SET v_total = v_total + v_n;
        END IF;
    ELSE
        SET @search_f_sql = CONCAT('SELECT COUNT(*) INTO @search_f_n', v_from, v_where);
        PREPARE search_f FROM @search_f_sql;
        EXECUTE search_f;
        DEALLOCATE PREPARE search_f;
        SET v_total = @search_f_n;
    END IF;

    CALL p_util_page(v_page, v_size, v_total, v_pages, v_offset, v_count);
    SELECT v_page AS pageid, v_size AS pagesize, v_pages AS totalPage, v_total AS totalRows;
    IF v_count = 0 THEN
        SELECT f.id, f.name, f.name AS fname, f.product, f.`type`, '' AS `time`, f.uploader,
               0 AS editable, f.link AS download
            FROM files f
            WHERE 1 = 0;
    ELSE
        -- The offset and the count are numbers made here.
        SET @search_f_sql = CONCAT(
            'SELECT e.id, IF(e.title = '''', e.name, e.title) AS name, e.name AS fname, e.product,',
            ' e.`type`, DATE_FORMAT(e.mtime, ''%Y-%m-%d %H:%i:%s'') AS `time`, e.uploader,',
            ' IF(@search_f_admin OR e.uploader = @search_f_me, 1, 0) AS editable, e.link AS download',
            ' FROM (SELECT f.mtime, f.id', v_from, v_where,
            ' ORDER BY f.mtime DESC, f.id DESC LIMIT ', v_offset, ', ', v_count, ') AS h',
            ' JOIN files e ON e.id = h.id',
            ' ORDER BY h.mtime DESC, h.id DESC');
        PREPARE search_f FROM @search_f_sql;
        EXECUTE search_f;
        DEALLOCATE PREPARE search_f;
    END IF;
    COMMIT;
END//

-- Set 1: code (0; 1 for a caller who may not sign in, with an empty set 2).
-- Set 2: kind ('type', 'product' or 'uploader'), value, entries: the 50 most
-- used non-empty values of each, most used first (ties in reverse order of
-- value: the index read backwards, alone, with no sort).
CREATE PROCEDURE p_web_search_facets(
    IN p_signed TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_ok INT DEFAULT 0;
    SELECT COUNT(*) INTO v_ok FROM users WHERE account = p_signed AND status = '100';
    SELECT IF(v_ok > 0, 0, 1) AS code;
    (SELECT 'type' AS kind, value, n
         FROM search_facet FORCE INDEX (ix_search_facet_used)
         WHERE v_ok > 0 AND kind = 1 AND n > 0 AND value <> ''
         ORDER BY n DESC, value DESC
         LIMIT 50)
    UNION ALL
    (SELECT 'product' AS kind, value, n
         FROM search_facet FORCE INDEX (ix_search_facet_used)
         WHERE v_ok > 0 AND kind = 2 AND n > 0 AND value <> ''
         ORDER BY n DESC, value DESC
         LIMIT 50)
    UNION ALL
    (SELECT 'uploader' AS kind, value, n
         FROM search_facet FORCE INDEX (ix_search_facet_used)
         WHERE v_ok > 0 AND kind = 3 AND n > 0 AND value <> ''
         ORDER BY n DESC, value DESC
         LIMIT 50);
END//

CREATE TRIGGER IF NOT EXISTS t_files_facet_insert AFTER INSERT ON files FOR EACH ROW
    CALL p_search_facet_change(NULL, NULL, NULL, NULL,
                               NEW.`type`, NEW.product, NEW.uploader, NEW.mtime)//
CREATE TRIGGER IF NOT EXISTS t_files_facet_update AFTER UPDATE ON files FOR EACH ROW
    CALL p_search_facet_change(OLD.`type`, OLD.product, OLD.uploader, OLD.mtime,
                               NEW.`type`, NEW.product, NEW.uploader, NEW.mtime)//
CREATE TRIGGER IF NOT EXISTS t_files_facet_delete AFTER DELETE ON files FOR EACH ROW
    CALL p_search_facet_change(OLD.`type`, OLD.product, OLD.uploader, OLD.mtime,
                               NULL, NULL, NULL, NULL)//

DELIMITER ;

CALL p_search_filter_add_index('ix_files_type', '`type`, mtime, id');
CALL p_search_filter_add_index('ix_files_uploader', 'uploader, mtime, id');
CALL p_search_filter_add_index('ix_files_mtime', 'mtime, id');
-- ix_files_product (product, mtime, id) is part of the schema.
CALL p_search_facet_build();
