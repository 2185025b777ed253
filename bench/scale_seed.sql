-- The catalogue of the `scale` round (bench/scale.sh): @ENTRIES@ entries and
-- the 1,000 benchmark users, made by the server from its sequence tables, the
-- same every time (every choice comes from an MD5 of the row number). bench/
-- scale.sh replaces @ENTRIES@ before loading it into a fresh database after
-- db/*.sql. Its words are more varied than bench/seed.sql's: 6,000 products
-- (60 families, 0..99), 40 types, 20 product types, versions v1.0.0 ..
-- v9.19.199, 200 testers, 100,000 tickets, 60 Chinese words and a vocabulary
-- of 13,824 made-up words drawn with a skew (a few common, most rare), so a
-- search word can match anything from nothing to most of the catalogue.
--
-- The search index is emptied first and built by loading db/ again
-- afterwards (bench/scale.sh times that: it is the migration of an existing
-- catalogue).
SET NAMES utf8mb4;

CALL p_search_index_reset();

INSERT IGNORE INTO users (account, name, depart, role, status, salt, password)
SELECT CONCAT('bench', LPAD(seq, 4, '0')),
       CONCAT('测试用户', seq),
       ELT(1 + seq % 5, '研发部', '测试部', '产品部', '运维部', '市场部'),
       IF(seq % 100 = 0, 'admin', 'user'),
       '100',
       MD5(CONCAT('salt', seq)),
       SHA2(CONCAT(MD5(CONCAT('salt', seq)), MD5('bench-pass')), 256)
FROM seq_1_to_1000;

CREATE TABLE IF NOT EXISTS bench_words (
    kind VARCHAR(16) NOT NULL,
    n    INT         NOT NULL,
    word VARCHAR(64) NOT NULL,
    PRIMARY KEY (kind, n)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;
DELETE FROM bench_words;
INSERT INTO bench_words (kind, n, word)
SELECT 'family', seq - 1, ELT(seq,
    'atlas', 'borealis', 'cobalt', 'delta', 'ember', 'falcon', 'granite', 'harbor', 'iris',
    'juniper', 'kestrel', 'lumen', 'meridian', 'nimbus', 'onyx', 'pioneer', 'quartz', 'raven',
    'sierra', 'titan', 'umbra', 'vertex', 'willow', 'xenon', 'zephyr', 'aurora', 'beacon',
    'cascade', 'dynamo', 'equinox', 'fjord', 'glacier', 'horizon', 'ignite', 'jaguar', 'krypton',
    'lotus', 'magnet', 'nebula', 'orbit', 'pulsar', 'quasar', 'radiant', 'summit', 'tundra',
    'unity', 'vortex', 'wavelet', 'yonder', 'zenith', 'apex', 'bolt', 'crest', 'drift', 'echo',
    'flux', 'grove', 'halo', 'isle', 'jet')
FROM seq_1_to_60;
INSERT INTO bench_words (kind, n, word)
SELECT 'type', seq - 1, ELT(seq,
    'firmware', 'driver', 'manual', 'report', 'installer', 'image', 'patch', 'datasheet',
    'config', 'script', 'log', 'schematic', 'bootloader', 'kernel', 'toolchain', 'sdk',
    'library', 'plugin', 'module', 'package', 'archive', 'snapshot', 'backup', 'dump',
    'trace', 'profile', 'benchmark', 'testplan', 'testcase', 'checklist', 'release',
    'changelog', 'license', 'certificate', 'keystore', 'template', 'layout', 'gerber',
    'bom', 'drawing')
FROM seq_1_to_40;
INSERT INTO bench_words (kind, n, word)
SELECT 'ptype', seq - 1, ELT(seq,
    'router', 'switch', 'camera', 'sensor', 'gateway', 'controller', 'modem', 'bridge',
    'repeater', 'firewall', 'server', 'storage', 'display', 'keypad', 'reader', 'printer',
    'scanner', 'tracker', 'meter', 'relay')
FROM seq_1_to_20;
INSERT INTO bench_words (kind, n, word)
SELECT 'chinese', seq - 1, ELT(seq,
    '发布说明', '测试报告', '用户手册', '升级包', '安装指南', '驱动程序', '固件', '配置文件',
    '日志', '原理图', '数据手册', '补丁', '镜像', '脚本', '工具链', '开发包', '插件',
    '模块', '归档', '快照', '备份', '性能', '兼容性', '稳定性', '安全', '加密', '认证',
    '网络', '存储', '显示', '电源', '温度', '湿度', '压力', '速度', '精度', '校准',
    '验证', '通过', '失败', '待定', '已审核', '正式版', '内部版', '客户版', '试用版',
    '北京', '上海', '深圳', '杭州', '成都', '武汉', '西安', '南京', '项目', '需求',
    '设计', '评审', '问题', '修复')
FROM seq_1_to_60;
-- Made-up words: three of 24 syllables.
INSERT INTO bench_words (kind, n, word)
SELECT 'word', (a.seq - 1) * 576 + (b.seq - 1) * 24 + (c.seq - 1),
       CONCAT(ELT(a.seq, 'ka', 'lo', 'mi', 'nu', 'pe', 'ra', 'si', 'to', 'va', 'ze', 'bo', 'da',
                  'fi', 'gu', 'he', 'jo', 'ku', 'le', 'mo', 'ni', 'po', 'qu', 'ri', 'su'),
              ELT(b.seq, 'ka', 'lo', 'mi', 'nu', 'pe', 'ra', 'si', 'to', 'va', 'ze', 'bo', 'da',
                  'fi', 'gu', 'he', 'jo', 'ku', 'le', 'mo', 'ni', 'po', 'qu', 'ri', 'su'),
              ELT(c.seq, 'n', 'r', 'x', 'm', 'l', 's', 't', 'k', 'd', 'p', 'g', 'b',
                  'an', 'en', 'in', 'on', 'un', 'ar', 'er', 'or', 'ul', 'el', 'ix', 'ox'))
FROM seq_1_to_24 AS a, seq_1_to_24 AS b, seq_1_to_24 AS c;

INSERT INTO files (name, path, link, title, `type`, product, ptype, version, svnpath, tester,
                   `text`, uploader, mtime)
SELECT name,
       CONCAT('./e83b0f5c2a7d19c4f6b0a2e5d8c37f91/', MD5(YEAR(mtime)), '/', MD5(name)),
       CONCAT('/9c1f7a3e0b6d4825e7f0c3a9b1d56e42/', MD5(YEAR(mtime)), '/', MD5(name)),
       title, `type`, product, ptype, version,
       CONCAT('svn://svn.example.org/', product, '/trunk/', seq),
       tester, `text`, uploader, mtime
FROM (
    SELECT r.seq,
           CONCAT(fam.word, '-', r.pnum, '_', ty.word, '_', r.seq, '.bin') AS name,
           CONCAT(fam.word, '-', r.pnum, ' ', ty.word, ' ', zh1.word, ' ', w1.word) AS title,
           ty.word AS `type`,
           CONCAT(fam.word, '-', r.pnum) AS product,
           pt.word AS ptype,
           CONCAT('v', 1 + r.h1 % 9, '.', r.h1 DIV 9 % 20, '.', r.h1 DIV 180 % 200) AS version,
           CONCAT('测试员', r.h2 % 200) AS tester,
           CONCAT_WS(' ', w2.word, zh2.word, w3.word, w4.word, CONCAT('ticket-', r.h2 DIV 200 % 100000))
               AS `text`,
           CONCAT('bench', LPAD(1 + r.h3 % 1000, 4, '0')) AS uploader,
           NOW() - INTERVAL (r.h3 DIV 1000 % (3 * 365 * 86400)) SECOND AS mtime
    FROM (
        SELECT seq,
               CONV(LEFT(MD5(CONCAT('f', seq)), 8), 16, 10) % 60 AS fam,
               CONV(SUBSTRING(MD5(CONCAT('f', seq)), 9, 8), 16, 10) % 100 AS pnum,
               CONV(LEFT(MD5(CONCAT('t', seq)), 8), 16, 10) % 40 AS ty,
               CONV(SUBSTRING(MD5(CONCAT('t', seq)), 9, 8), 16, 10) % 20 AS pt,
               CONV(LEFT(MD5(CONCAT('z', seq)), 8), 16, 10) % 60 AS zh1,
               CONV(SUBSTRING(MD5(CONCAT('z', seq)), 9, 8), 16, 10) % 60 AS zh2,
               -- Skewed: the u^3 of a uniform u picks low numbers far more often.
               FLOOR(POW(CONV(LEFT(MD5(CONCAT('w1', seq)), 8), 16, 10) / 4294967296, 3) * 13824) AS w1,
               FLOOR(POW(CONV(LEFT(MD5(CONCAT('w2', seq)), 8), 16, 10) / 4294967296, 3) * 13824) AS w2,
               FLOOR(POW(CONV(LEFT(MD5(CONCAT('w3', seq)), 8), 16, 10) / 4294967296, 2) * 13824) AS w3,
               CONV(LEFT(MD5(CONCAT('w4', seq)), 8), 16, 10) % 13824 AS w4,
               CONV(LEFT(MD5(CONCAT('h1', seq)), 8), 16, 10) AS h1,
               CONV(LEFT(MD5(CONCAT('h2', seq)), 8), 16, 10) AS h2,
               CONV(LEFT(MD5(CONCAT('h3', seq)), 12), 16, 10) AS h3
        FROM seq_1_to_@ENTRIES@
    ) AS r
    JOIN bench_words fam ON fam.kind = 'family' AND fam.n = r.fam
    JOIN bench_words ty ON ty.kind = 'type' AND ty.n = r.ty
    JOIN bench_words pt ON pt.kind = 'ptype' AND pt.n = r.pt
    JOIN bench_words zh1 ON zh1.kind = 'chinese' AND zh1.n = r.zh1
    JOIN bench_words zh2 ON zh2.kind = 'chinese' AND zh2.n = r.zh2
    JOIN bench_words w1 ON w1.kind = 'word' AND w1.n = r.w1
    JOIN bench_words w2 ON w2.kind = 'word' AND w2.n = r.w2
    JOIN bench_words w3 ON w3.kind = 'word' AND w3.n = r.w3
    JOIN bench_words w4 ON w4.kind = 'word' AND w4.n = r.w4
) AS entries;

INSERT INTO files_search (mtime, id, hay)
SELECT mtime, id,
       CAST(LOWER(CONCAT_WS(' ', name, title, `type`, product, ptype, version, tester, `text`))
            AS BINARY)
FROM files;

ANALYZE TABLE users, files, files_search;
