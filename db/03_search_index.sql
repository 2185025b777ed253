-- Varnelo catalogue database: the search index. Loads after 01_schema.sql and
-- 02_procedures.sql, again and again; on a catalogue that has entries but no
-- index yet, loading it builds the index (see p_search_index_build).
--
-- What a search needs to be fast however large the catalogue grows:
--
-- * search_gram: for every entry, every distinct run of three bytes of its
--   search text (files_search.hay: the searched fields lower-cased and joined
--   by spaces) that holds no space. A search word holds no white space, so an
--   entry that contains the word contains each of the word's three-byte runs:
--   the entries listed under any one of them are the only candidates, and
--   each candidate is then checked against its real text (the definition of
--   a hit does not change). Runs of bytes, not of characters: a Chinese
--   character is three bytes in UTF-8 and a four-byte character holds two
--   runs, so one- and two-character Chinese words have runs of their own.
--   Only words of one or two bytes (one or two ASCII characters, one
--   two-byte letter such as ä) have none; a search made of such words alone
--   reads files_search (see p_web_page). The text is lower-cased before it is
--   cut (LOWER under utf8mb4_general_ci, the same as the words), so the runs
--   fold case the way the comparison does.
-- * search_gram_count: how many entries hold each run, so that a search picks
--   the rarest run of its words, and knows at once that a run nobody holds
--   means no hit.
-- * search_log: every change of files_search (the old row out, the new row
--   in) under the generation it was made at, so that a kept answer
--   (search_cache) of an older generation is brought forward by the changes
--   since, instead of being computed again. Only the last log_gens
--   generations are kept.
-- * search_state: how far the index is built, the number of entries, and the
--   tuning values.
--
-- Triggers on files_search keep all of it in the changing transaction
-- itself, for the procedures' writes and for rows written by hand alike; the
-- removal of an entry from files (whose search row goes by the foreign key's
-- cascade, which fires no trigger) removes the search row first. Every table
-- is InnoDB with a primary key and no temporary table is used, so a Galera
-- cluster replicates all of it. The triggers only call procedures, so their
-- bodies never change and a second load keeps them in place (CREATE TRIGGER
-- IF NOT EXISTS, MariaDB and MySQL 8.0.29 on): dropping and creating them
-- would leave a moment in which writes go unindexed.
SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS search_num (
    n SMALLINT UNSIGNED NOT NULL,
    PRIMARY KEY (n)
) ENGINE = InnoDB DEFAULT CHARSET = binary;

CREATE TABLE IF NOT EXISTS search_gram (
    gram BINARY(3)       NOT NULL,
    id   BIGINT UNSIGNED NOT NULL,
    PRIMARY KEY (gram, id)
) ENGINE = InnoDB DEFAULT CHARSET = binary;

CREATE TABLE IF NOT EXISTS search_gram_count (
    gram BINARY(3) NOT NULL,
    n    BIGINT    NOT NULL,
    PRIMARY KEY (gram)
) ENGINE = InnoDB DEFAULT CHARSET = binary;

-- sign -1: the row as it was before the change (gone since); +1: the row as
-- it is after it. A change is one generation, so (gen, sign) is unique.
CREATE TABLE IF NOT EXISTS search_log (
    gen   BIGINT UNSIGNED  NOT NULL,
    sign  TINYINT          NOT NULL,
    mtime DATETIME         NOT NULL,
    id    BIGINT UNSIGNED  NOT NULL,
    hay   VARBINARY(65000) NOT NULL,
    PRIMARY KEY (gen, sign)
) ENGINE = InnoDB DEFAULT CHARSET = binary;

-- upto: entries with id <= upto are in search_gram (18446744073709551615:
-- all of them, the index is complete and the log is written). entries: rows
-- of files_search (exact once the index is complete). log_from: search_log
-- holds every change after this generation. The rest tunes p_web_page:
-- keep_hits ids of hits are kept per answer, a run held by more than
-- scan_pct % of the entries is not worth its candidates (files_search is
-- read instead), a brought-forward answer is stored again once it is
-- put_gap generations old, and the log keeps log_gens generations.
CREATE TABLE IF NOT EXISTS search_state (
    id        TINYINT UNSIGNED NOT NULL,
    upto      BIGINT UNSIGNED  NOT NULL,
    entries   BIGINT           NOT NULL,
    log_from  BIGINT UNSIGNED  NOT NULL,
    keep_hits INT              NOT NULL DEFAULT 1000,
    scan_pct  INT              NOT NULL DEFAULT 12,
    put_gap   INT              NOT NULL DEFAULT 1000,
    log_gens  BIGINT           NOT NULL DEFAULT 300000,
    PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = binary;
-- A new state means no index yet: the build at the end of this file makes it.
INSERT IGNORE INTO search_state (id, upto, entries, log_from)
    VALUES (1, 0, 0, 18446744073709551615);

-- Positions 1..65535 (a search text is at most 65,000 bytes), made once.
INSERT IGNORE INTO search_num (n)
SELECT a.d * 10000 + b.d * 1000 + c.d * 100 + e.d * 10 + f.d + 1
FROM (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4
      UNION ALL SELECT 5 UNION ALL SELECT 6) AS a
CROSS JOIN (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4
            UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8
            UNION ALL SELECT 9) AS b
CROSS JOIN (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4
            UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8
            UNION ALL SELECT 9) AS c
CROSS JOIN (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4
            UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8
            UNION ALL SELECT 9) AS e
CROSS JOIN (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4
            UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8
            UNION ALL SELECT 9) AS f
WHERE (SELECT COUNT(*) FROM search_num) < 65535
  AND a.d * 10000 + b.d * 1000 + c.d * 100 + e.d * 10 + f.d + 1 <= 65535;

DROP PROCEDURE IF EXISTS p_search_grams;
DROP PROCEDURE IF EXISTS p_search_log_change;
DROP PROCEDURE IF EXISTS p_search_index_build;
DROP PROCEDURE IF EXISTS p_search_index_reset;

DELIMITER //

-- The runs of p_hay that p_other does not hold, for the entry p_id: added to
-- the index (p_sign 1) or taken out of it (p_sign -1), with their counts. A
-- run of p_hay that occurs in p_other is one of p_other's runs (it holds no
-- space), so with the old and the new text of an edit only what changed is
-- written. p_other NULL: all runs.
CREATE PROCEDURE p_search_grams(
    IN p_id    BIGINT UNSIGNED,
    IN p_hay   VARBINARY(65000),
    IN p_other VARBINARY(65000),
    IN p_sign  INT)
    SQL SECURITY INVOKER
BEGIN
    IF p_sign > 0 THEN
        INSERT IGNORE INTO search_gram (gram, id)
            SELECT DISTINCT SUBSTRING(p_hay, k.n, 3), p_id
            FROM search_num k
            WHERE k.n <= LENGTH(p_hay) - 2
              AND INSTR(SUBSTRING(p_hay, k.n, 3), ' ') = 0
              AND (p_other IS NULL OR INSTR(p_other, SUBSTRING(p_hay, k.n, 3)) = 0);
        INSERT INTO search_gram_count (gram, n)
            SELECT g.gram, 1
            FROM (SELECT DISTINCT SUBSTRING(p_hay, k.n, 3) AS gram
                  FROM search_num k
                  WHERE k.n <= LENGTH(p_hay) - 2
                    AND INSTR(SUBSTRING(p_hay, k.n, 3), ' ') = 0
                    AND (p_other IS NULL OR INSTR(p_other, SUBSTRING(p_hay, k.n, 3)) = 0)) AS g
            ON DUPLICATE KEY UPDATE n = n + 1;
    ELSE
        DELETE s
            FROM search_gram s
            JOIN (SELECT DISTINCT SUBSTRING(p_hay, k.n, 3) AS gram
                  FROM search_num k
                  WHERE k.n <= LENGTH(p_hay) - 2
                    AND INSTR(SUBSTRING(p_hay, k.n, 3), ' ') = 0
                    AND (p_other IS NULL OR INSTR(p_other, SUBSTRING(p_hay, k.n, 3)) = 0)) AS g
              ON s.gram = g.gram AND s.id = p_id;
        UPDATE search_gram_count c
            JOIN (SELECT DISTINCT SUBSTRING(p_hay, k.n, 3) AS gram
                  FROM search_num k
                  WHERE k.n <= LENGTH(p_hay) - 2
                    AND INSTR(SUBSTRING(p_hay, k.n, 3), ' ') = 0
                    AND (p_other IS NULL OR INSTR(p_other, SUBSTRING(p_hay, k.n, 3)) = 0)) AS g
              ON c.gram = g.gram
            SET c.n = c.n - 1;
    END IF;
END//

-- One change of files_search, called by its triggers: the generation moves
-- on (so the change queues behind every other change of the catalogue, and
-- its log rows get a generation of their own), the entry count follows, the
-- index takes the runs that came and drops the ones that went, and the log
-- records the rows. p_old_* are NULL for an insertion, p_new_* for a removal.
CREATE PROCEDURE p_search_log_change(
    IN p_old_id    BIGINT UNSIGNED,
    IN p_old_mtime DATETIME,
    IN p_old_hay   VARBINARY(65000),
    IN p_new_id    BIGINT UNSIGNED,
    IN p_new_mtime DATETIME,
    IN p_new_hay   VARBINARY(65000))
    SQL SECURITY INVOKER
BEGIN
    DECLARE v_gen      BIGINT UNSIGNED;
    DECLARE v_upto     BIGINT UNSIGNED;
    DECLARE v_log_from BIGINT UNSIGNED;
    DECLARE v_log_gens BIGINT;
    DECLARE v_same_id  INT DEFAULT 0;

    UPDATE search_gen SET gen = gen + 1 WHERE id = 1;
    SELECT gen INTO v_gen FROM search_gen WHERE id = 1;
    UPDATE search_state
        SET entries = entries + (p_new_id IS NOT NULL) - (p_old_id IS NOT NULL)
        WHERE id = 1;
    SELECT upto, log_from, log_gens INTO v_upto, v_log_from, v_log_gens
        FROM search_state WHERE id = 1;
    SET v_same_id = COALESCE(p_old_id = p_new_id, 0);

    IF p_old_id IS NOT NULL AND p_old_id <= v_upto THEN
        CALL p_search_grams(p_old_id, p_old_hay, IF(v_same_id AND p_new_id <= v_upto, p_new_hay, NULL), -1);
    END IF;
    IF p_new_id IS NOT NULL AND p_new_id <= v_upto THEN
        CALL p_search_grams(p_new_id, p_new_hay, IF(v_same_id AND p_old_id <= v_upto, p_old_hay, NULL), 1);
    END IF;

    -- The log is written once the index is complete (until then no kept
    -- answer is brought forward: see p_search_index_build).
    IF v_upto = 18446744073709551615 THEN
        IF p_old_id IS NOT NULL
           AND NOT (v_same_id AND p_old_mtime = p_new_mtime AND p_old_hay = p_new_hay) THEN
            INSERT INTO search_log (gen, sign, mtime, id, hay)
                VALUES (v_gen, -1, p_old_mtime, p_old_id, p_old_hay);
        END IF;
        IF p_new_id IS NOT NULL
           AND NOT (v_same_id AND p_old_mtime = p_new_mtime AND p_old_hay = p_new_hay) THEN
            INSERT INTO search_log (gen, sign, mtime, id, hay)
                VALUES (v_gen, 1, p_new_mtime, p_new_id, p_new_hay);
        END IF;
        -- Now and then the oldest generations go; answers older than what
        -- the log still holds are computed again when asked for.
        IF v_gen % 256 = 0 AND v_gen > v_log_gens AND v_gen - v_log_gens > v_log_from THEN
            DELETE FROM search_log WHERE gen <= v_gen - v_log_gens;
            UPDATE search_state SET log_from = v_gen - v_log_gens WHERE id = 1;
        END IF;
    END IF;
END//

-- Builds the index of the entries not in it yet, in batches of 2,000
-- entries in order of id, each batch one transaction that holds the
-- generation row: writers of the catalogue wait for a batch (one to two
-- seconds), never for the whole build, and a cluster replicates batches of
-- bounded size. Entries written meanwhile are indexed by the triggers once
-- their id is below the built part, and by a later batch otherwise. The last
-- batch counts the runs from the index (one pass over it: the counts the
-- triggers kept meanwhile are replaced), marks the index complete, counts
-- the entries, starts the log and drops every kept answer (kept answers of
-- before the index have another form). Does nothing on a complete index.
-- 1,000,000 entries of the benchmark's kind: 12 minutes on a shared 2-core
-- machine (bench/REPORT.md).
CREATE PROCEDURE p_search_index_build()
    SQL SECURITY INVOKER
main: BEGIN
    DECLARE v_lo   BIGINT UNSIGNED;
    DECLARE v_hi   BIGINT UNSIGNED;
    DECLARE v_gen  BIGINT UNSIGNED;
    DECLARE EXIT HANDLER FOR SQLEXCEPTION
    BEGIN
        ROLLBACK;
        RESIGNAL;
    END;

    IF @@session.group_concat_max_len < 1048576 THEN
        SET SESSION group_concat_max_len = 1048576;
    END IF;
    batches: LOOP
        START TRANSACTION;
        SELECT gen INTO v_gen FROM search_gen WHERE id = 1 FOR UPDATE;
        SELECT upto INTO v_lo FROM search_state WHERE id = 1 FOR UPDATE;
        IF v_lo = 18446744073709551615 THEN
            COMMIT;
            LEAVE main;
        END IF;
        SELECT MAX(b.id) INTO v_hi
            FROM (SELECT s.id FROM files_search s WHERE s.id > v_lo ORDER BY s.id LIMIT 2000) AS b;
        IF v_hi IS NULL THEN
            -- The counts, once, from the index itself.
            DELETE FROM search_gram_count;
            INSERT INTO search_gram_count (gram, n)
                SELECT gram, COUNT(*) FROM search_gram GROUP BY gram;
            UPDATE search_state
                SET upto = 18446744073709551615,
                    entries = (SELECT COUNT(*) FROM files_search),
                    log_from = v_gen
                WHERE id = 1;
            DELETE FROM search_log;
            DELETE FROM search_cache;
            COMMIT;
            LEAVE batches;
        END IF;
        INSERT IGNORE INTO search_gram (gram, id)
            SELECT g.gram, g.id
            FROM (SELECT DISTINCT SUBSTRING(s.hay, k.n, 3) AS gram, s.id
                  FROM files_search s
                  JOIN search_num k ON k.n <= LENGTH(s.hay) - 2
                  WHERE s.id > v_lo AND s.id <= v_hi
                    AND INSTR(SUBSTRING(s.hay, k.n, 3), ' ') = 0) AS g
            ORDER BY g.gram, g.id;
        UPDATE search_state SET upto = v_hi WHERE id = 1;
        COMMIT;
    END LOOP;
END//

-- Empties the index, so that the next p_search_index_build makes it anew
-- (after a bulk load: indexing a million entries in batches is much faster
-- than one trigger call per row). Until then searches read files_search.
CREATE PROCEDURE p_search_index_reset()
    SQL SECURITY INVOKER
BEGIN
    UPDATE search_state SET upto = 0, log_from = 18446744073709551615 WHERE id = 1;
    TRUNCATE TABLE search_gram;
    TRUNCATE TABLE search_gram_count;
    TRUNCATE TABLE search_log;
END//

CREATE TRIGGER IF NOT EXISTS t_files_search_insert AFTER INSERT ON files_search FOR EACH ROW
    CALL p_search_log_change(NULL, NULL, NULL, NEW.id, NEW.mtime, NEW.hay)//
CREATE TRIGGER IF NOT EXISTS t_files_search_update AFTER UPDATE ON files_search FOR EACH ROW
    CALL p_search_log_change(OLD.id, OLD.mtime, OLD.hay, NEW.id, NEW.mtime, NEW.hay)//
CREATE TRIGGER IF NOT EXISTS t_files_search_delete AFTER DELETE ON files_search FOR EACH ROW
    CALL p_search_log_change(OLD.id, OLD.mtime, OLD.hay, NULL, NULL, NULL)//
-- A foreign key's cascade fires no trigger: the search row goes first, by a
-- statement, so that its trigger runs.
CREATE TRIGGER IF NOT EXISTS t_files_delete_search BEFORE DELETE ON files FOR EACH ROW
    DELETE FROM files_search WHERE id = OLD.id//

DELIMITER ;

-- The generation triggers of files_search from before the index: the
-- triggers above move the generation themselves.
DROP TRIGGER IF EXISTS t_files_search_insert_gen;
DROP TRIGGER IF EXISTS t_files_search_update_gen;
DROP TRIGGER IF EXISTS t_files_search_delete_gen;

-- An existing catalogue gets its index here (a new one is complete at once).
CALL p_search_index_build();
