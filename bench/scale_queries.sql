-- The search mix of the `scale` round: 2,000 distinct word lists and pages
-- (a fixed draw from about 4,800) made of the words of the catalogue that
-- bench/scale_seed.sql made,
-- printed as bench/queries.tsv's lines (query TAB page TAB page size) in a
-- fixed shuffled order. Kinds: the front page and its next pages, products,
-- product families, types, product types, Chinese words, version fragments,
-- tickets, testers, made-up words (common and rare), two- and three-word
-- lists, words that match nothing, one- and two-character words, and later
-- pages of lists of every kind.
SET NAMES utf8mb4;

SELECT CONCAT(q, CHAR(9), page, CHAR(9), size) AS line
FROM (
    -- the front page listing and a few pages after it
    SELECT '' AS q, seq AS page, 15 AS size, CONCAT('front', seq) AS k FROM seq_1_to_20
    UNION ALL
    -- products, and families with a digit (atlas-1 matches atlas-1, atlas-10..19)
    SELECT CONCAT(f.word, '-', s.seq), 1, 15, CONCAT('p', f.n, s.seq)
        FROM bench_words f JOIN seq_0_to_99 s ON s.seq % 7 = f.n % 7
        WHERE f.kind = 'family'
    UNION ALL
    SELECT f.word, 1 + f.n % 3, 15, CONCAT('f', f.n) FROM bench_words f WHERE f.kind = 'family'
    UNION ALL
    SELECT t.word, 1 + t.n % 4, 15, CONCAT('t', t.n) FROM bench_words t WHERE t.kind IN ('type', 'ptype')
    UNION ALL
    SELECT z.word, 1, 15, CONCAT('z', z.n) FROM bench_words z WHERE z.kind = 'chinese'
    UNION ALL
    -- two-character Chinese words cut from the longer ones, and single characters
    SELECT DISTINCT LEFT(z.word, 2), 1, 15, CONCAT('z2', LEFT(z.word, 2))
        FROM bench_words z WHERE z.kind = 'chinese' AND CHAR_LENGTH(z.word) > 2
    UNION ALL
    SELECT DISTINCT SUBSTRING(z.word, 2, 1), 1, 15, CONCAT('z1', SUBSTRING(z.word, 2, 1))
        FROM bench_words z WHERE z.kind = 'chinese' AND z.n % 4 = 0
    UNION ALL
    -- version fragments: v3, v3.1, v3.1.4
    SELECT CONCAT('v', s.seq), 1, 15, CONCAT('v', s.seq) FROM seq_1_to_9 s
    UNION ALL
    SELECT CONCAT('v', 1 + s.seq % 9, '.', s.seq DIV 9 % 20), 1 + s.seq % 2, 15, CONCAT('vv', s.seq)
        FROM seq_0_to_179 s
    UNION ALL
    SELECT CONCAT('v', 1 + s.seq % 9, '.', s.seq % 20, '.', s.seq * 7 % 200), 1, 15, CONCAT('vvv', s.seq)
        FROM seq_0_to_299 s
    UNION ALL
    -- tickets (rare) and ticket prefixes (frequent)
    SELECT CONCAT('ticket-', s.seq * 337 % 100000), 1, 15, CONCAT('tk', s.seq) FROM seq_0_to_299 s
    UNION ALL
    SELECT CONCAT('ticket-', s.seq), 1, 15, CONCAT('tkp', s.seq) FROM seq_1_to_40 s
    UNION ALL
    SELECT CONCAT('测试员', s.seq), 1 + s.seq % 3, 15, CONCAT('te', s.seq) FROM seq_0_to_199 s
    UNION ALL
    -- made-up words: the common ones (low numbers) and rare ones
    SELECT w.word, 1, 15, CONCAT('w', w.n) FROM bench_words w WHERE w.kind = 'word' AND w.n < 300
    UNION ALL
    SELECT w.word, 1, 15, CONCAT('wr', w.n) FROM bench_words w
        WHERE w.kind = 'word' AND w.n >= 300 AND w.n % 29 = 0
    UNION ALL
    -- two-word lists: product and type, Chinese word and type, family and product type,
    -- made-up word and Chinese word
    SELECT CONCAT(f.word, '-', f.n % 100, ' ', t.word), 1, 15, CONCAT('pt', f.n, t.n)
        FROM bench_words f JOIN bench_words t ON t.kind = 'type' AND (t.n + f.n) % 5 = 0
        WHERE f.kind = 'family'
    UNION ALL
    SELECT CONCAT(z.word, ' ', t.word), 1 + z.n % 2, 15, CONCAT('zt', z.n, t.n)
        FROM bench_words z JOIN bench_words t ON t.kind = 'type' AND (t.n + z.n) % 6 = 0
        WHERE z.kind = 'chinese'
    UNION ALL
    SELECT CONCAT(f.word, ' ', p.word), 1, 15, CONCAT('fp', f.n, p.n)
        FROM bench_words f JOIN bench_words p ON p.kind = 'ptype' AND (p.n + f.n) % 4 = 0
        WHERE f.kind = 'family'
    UNION ALL
    SELECT CONCAT(w.word, ' ', z.word), 1, 15, CONCAT('wz', w.n, z.n)
        FROM bench_words w JOIN bench_words z ON z.kind = 'chinese' AND z.n = w.n % 60
        WHERE w.kind = 'word' AND w.n < 2000 AND w.n % 11 = 0
    UNION ALL
    -- three-word lists
    SELECT CONCAT(t.word, ' ', p.word, ' ', z.word), 1, 15, CONCAT('tpz', t.n, p.n, z.n)
        FROM bench_words t
        JOIN bench_words p ON p.kind = 'ptype' AND p.n = t.n % 20
        JOIN bench_words z ON z.kind = 'chinese' AND z.n % 10 = t.n % 10
        WHERE t.kind = 'type'
    UNION ALL
    SELECT CONCAT(f.word, ' v', 1 + f.n % 9, ' 测试员', f.n), 1, 15, CONCAT('fvt', f.n)
        FROM bench_words f WHERE f.kind = 'family'
    UNION ALL
    -- words that match nothing
    SELECT CONCAT('nosuch', s.seq), 1, 15, CONCAT('n', s.seq) FROM seq_1_to_100 s
    UNION ALL
    SELECT CONCAT('firmware ', f.word, '-100'), 1, 15, CONCAT('nf', f.n)
        FROM bench_words f WHERE f.kind = 'family'
    UNION ALL
    -- one- and two-character words
    SELECT ELT(s.seq, 'a', 'x', 'q', 'z', '7', '-', '_', '%', 'qa', 'v1', 'ok', 'io', 'zz', 'kx',
                      '5.', '.9', '_1', 'é', 'ab', 'um'), 1, 15, CONCAT('s', s.seq)
        FROM seq_1_to_20 s
    UNION ALL
    -- later pages of frequent lists
    SELECT t.word, 5 + t.n % 20, 15, CONCAT('lt', t.n) FROM bench_words t WHERE t.kind = 'type'
    UNION ALL
    SELECT z.word, 3 + z.n % 10, 15, CONCAT('lz', z.n) FROM bench_words z WHERE z.kind = 'chinese'
    UNION ALL
    SELECT f.word, 10 + f.n % 60, 15, CONCAT('lf', f.n) FROM bench_words f WHERE f.kind = 'family'
) AS mix
ORDER BY MD5(CONCAT(k, q, page))
LIMIT 2000;
