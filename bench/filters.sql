-- The narrowed-search round (bench/filters.sh): single calls of
-- p_web_page_filter, one at a time, on the catalogue of bench/scale_seed.sql,
-- timed inside the server (the call and the sending of both result sets),
-- for a mix of filter-only and words+filter searches drawn from the
-- catalogue itself. Prints p50, p99 and the slowest call per kind.
-- Loadable again and again; @rounds calls per kind (set before loading).
SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS bench_filter_cases (
    n        INT          NOT NULL,
    kind     VARCHAR(32)  NOT NULL,
    query    VARCHAR(255) NOT NULL,
    `type`   VARCHAR(255) NOT NULL,
    product  VARCHAR(255) NOT NULL,
    uploader VARCHAR(64)  NOT NULL,
    `from`   VARCHAR(32)  NOT NULL,
    `to`     VARCHAR(32)  NOT NULL,
    page     BIGINT       NOT NULL,
    PRIMARY KEY (kind, n)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS bench_filter_times (
    kind VARCHAR(32) NOT NULL,
    n    INT         NOT NULL,
    us   BIGINT      NOT NULL,
    PRIMARY KEY (kind, n)
) ENGINE = InnoDB;

DELETE FROM bench_filter_cases;
DELETE FROM bench_filter_times;

-- Values as they occur (types 25,000 entries each, products about 170,
-- uploaders 1,000), time ranges of a day to a year, words from the search
-- mix's vocabulary (families, types, Chinese words, made-up words; rare and
-- common), pages 1 to 3.
SET @r = COALESCE(@rounds, 200);
INSERT INTO bench_filter_cases
SELECT seq, 'type', '', (SELECT word FROM bench_words WHERE kind = 'type' AND n = seq % 40),
       '', '', '', '', 1 + seq % 3
FROM seq_1_to_10000 WHERE seq <= @r;
INSERT INTO bench_filter_cases
SELECT seq, 'product+month', '', '',
       CONCAT((SELECT word FROM bench_words WHERE kind = 'family' AND n = seq % 60), '-', seq % 100),
       '', DATE_FORMAT(NOW() - INTERVAL (seq % 30 + 1) MONTH, '%Y-%m-%d 00:00:00'),
       DATE_FORMAT(NOW() - INTERVAL (seq % 30) MONTH, '%Y-%m-%d 23:59:59'), 1
FROM seq_1_to_10000 WHERE seq <= @r;
INSERT INTO bench_filter_cases
SELECT seq, 'uploader', '', '', '', CONCAT('bench', LPAD(1 + seq * 7 % 1000, 4, '0')), '', '',
       1 + seq % 3
FROM seq_1_to_10000 WHERE seq <= @r;
INSERT INTO bench_filter_cases
SELECT seq, 'time range only', '', '', '', '',
       DATE_FORMAT(NOW() - INTERVAL (seq % 700 + 1 + seq % 365) DAY, '%Y-%m-%d 00:00:00'),
       DATE_FORMAT(NOW() - INTERVAL (seq % 700) DAY, '%Y-%m-%d 23:59:59'), 1 + seq % 3
FROM seq_1_to_10000 WHERE seq <= @r;
INSERT INTO bench_filter_cases
SELECT seq, 'type+week', '', (SELECT word FROM bench_words WHERE kind = 'type' AND n = seq % 40),
       '', '', DATE_FORMAT(NOW() - INTERVAL (seq % 150 + 1) WEEK, '%Y-%m-%d 00:00:00'),
       DATE_FORMAT(NOW() - INTERVAL (seq % 150) WEEK, '%Y-%m-%d 23:59:59'), 1
FROM seq_1_to_10000 WHERE seq <= @r;
INSERT INTO bench_filter_cases
SELECT seq, 'words+type',
       (SELECT word FROM bench_words WHERE kind = ELT(1 + seq % 3, 'chinese', 'family', 'word')
                                       AND n = seq * 37 % IF(seq % 3 = 2, 13824, 60)),
       (SELECT word FROM bench_words WHERE kind = 'type' AND n = seq % 40), '', '', '', '', 1
FROM seq_1_to_10000 WHERE seq <= @r;
INSERT INTO bench_filter_cases
SELECT seq, 'words+product',
       (SELECT word FROM bench_words WHERE kind = ELT(1 + seq % 2, 'chinese', 'type')
                                       AND n = seq * 13 % 40),
       '', CONCAT((SELECT word FROM bench_words WHERE kind = 'family' AND n = seq % 60), '-', seq % 100),
       '', '', '', 1
FROM seq_1_to_10000 WHERE seq <= @r;
INSERT INTO bench_filter_cases
SELECT seq, 'words+uploader+year',
       (SELECT word FROM bench_words WHERE kind = ELT(1 + seq % 2, 'chinese', 'type')
                                       AND n = seq * 11 % 40),
       '', '', CONCAT('bench', LPAD(1 + seq * 3 % 1000, 4, '0')),
       DATE_FORMAT(NOW() - INTERVAL 1 YEAR, '%Y-%m-%d 00:00:00'), '', 1
FROM seq_1_to_10000 WHERE seq <= @r;
INSERT INTO bench_filter_cases
SELECT seq, 'words+month',
       (SELECT word FROM bench_words WHERE kind = ELT(1 + seq % 3, 'chinese', 'family', 'word')
                                       AND n = seq * 17 % IF(seq % 3 = 2, 13824, 60)),
       '', '', '', DATE_FORMAT(NOW() - INTERVAL (seq % 30 + 1) MONTH, '%Y-%m-%d 00:00:00'),
       DATE_FORMAT(NOW() - INTERVAL (seq % 30) MONTH, '%Y-%m-%d 23:59:59'), 1
FROM seq_1_to_10000 WHERE seq <= @r;

DROP PROCEDURE IF EXISTS bench_filter_run;
DELIMITER //
CREATE PROCEDURE bench_filter_run()
BEGIN
    DECLARE v_done INT DEFAULT 0;
    DECLARE v_n INT;
    DECLARE v_kind, v_query, v_type, v_product, v_uploader, v_from, v_to VARCHAR(255);
    DECLARE v_page BIGINT;
    DECLARE v_t0 DATETIME(6);
    DECLARE cur CURSOR FOR
        SELECT n, kind, query, `type`, product, uploader, `from`, `to`, page
        FROM bench_filter_cases ORDER BY n, kind;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_done = 1;
    OPEN cur;
    calls: LOOP
        FETCH cur INTO v_n, v_kind, v_query, v_type, v_product, v_uploader, v_from, v_to, v_page;
        IF v_done THEN
            LEAVE calls;
        END IF;
        SET v_t0 = NOW(6);
        CALL p_web_page_filter('bench0002', v_query, v_page, 15, v_type, v_product, v_uploader,
                               v_from, v_to);
        INSERT INTO bench_filter_times (kind, n, us)
            VALUES (v_kind, v_n, TIMESTAMPDIFF(MICROSECOND, v_t0, NOW(6)));
        SET v_done = 0;
    END LOOP;
    CLOSE cur;
END//
DELIMITER ;

-- The same word lists without the filter, through p_web_page as a first
-- sight (no kept answer): what the words alone cost.
CREATE TABLE IF NOT EXISTS bench_words_times (
    kind VARCHAR(32) NOT NULL,
    n    INT         NOT NULL,
    us   BIGINT      NOT NULL,
    PRIMARY KEY (kind, n)
) ENGINE = InnoDB;
DELETE FROM bench_words_times;

DROP PROCEDURE IF EXISTS bench_words_run;
DELIMITER //
CREATE PROCEDURE bench_words_run()
BEGIN
    DECLARE v_done INT DEFAULT 0;
    DECLARE v_n INT;
    DECLARE v_kind, v_query VARCHAR(255);
    DECLARE v_t0 DATETIME(6);
    DECLARE cur CURSOR FOR
        SELECT n, kind, query FROM bench_filter_cases WHERE query <> '' ORDER BY n, kind;
    DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_done = 1;
    OPEN cur;
    calls: LOOP
        FETCH cur INTO v_n, v_kind, v_query;
        IF v_done THEN
            LEAVE calls;
        END IF;
        DELETE FROM search_cache;
        SET v_t0 = NOW(6);
        CALL p_web_page('bench0002', v_query, 1, 15);
        INSERT INTO bench_words_times (kind, n, us)
            VALUES (v_kind, v_n, TIMESTAMPDIFF(MICROSECOND, v_t0, NOW(6)));
        SET v_done = 0;
    END LOOP;
    CLOSE cur;
END//
DELIMITER ;
