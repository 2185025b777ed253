-- The benchmark catalogue: 1,000 users and 100,000 entries over 500
-- products, made by the server itself from its sequence tables, the same
-- every time (every choice comes from an MD5 of the row number). Loaded into a fresh
-- database after db/*.sql.
--
-- Users bench0001..bench1000 share the password "bench-pass"; every hundredth
-- is an administrator. Entries spread over the last three years; each has a
-- product (atlas-0 .. zephyr-19), a type, a product type, a version, a tester,
-- a title in English or Chinese and a few words of free text.
--
-- The search index is emptied first and built in batches at the end: much
-- faster than one trigger call per entry.
SET NAMES utf8mb4;

CALL p_search_index_reset();

INSERT INTO users (account, name, depart, role, status, salt, password)
SELECT CONCAT('bench', LPAD(seq, 4, '0')),
       CONCAT('测试用户', seq),
       ELT(1 + seq % 5, '研发部', '测试部', '产品部', '运维部', '市场部'),
       IF(seq % 100 = 0, 'admin', 'user'),
       '100',
       MD5(CONCAT('salt', seq)),
       SHA2(CONCAT(MD5(CONCAT('salt', seq)), MD5('bench-pass')), 256)
FROM seq_1_to_1000;

INSERT INTO files (name, path, link, title, `type`, product, ptype, version, svnpath, tester,
                   `text`, uploader, mtime)
SELECT name,
       CONCAT('./e83b0f5c2a7d19c4f6b0a2e5d8c37f91/', MD5(YEAR(mtime)), '/', MD5(name)),
       CONCAT('/9c1f7a3e0b6d4825e7f0c3a9b1d56e42/', MD5(YEAR(mtime)), '/', MD5(name)),
       title, `type`, product, ptype, version,
       CONCAT('svn://svn.example.org/', product, '/trunk/', seq),
       tester, `text`, uploader, mtime
FROM (
    SELECT seq,
           CONCAT(product, '_', `type`, '_', seq, '.bin') AS name,
           CONCAT(product, ' ', `type`, ' ',
                  ELT(1 + CONV(LEFT(MD5(CONCAT('title', seq)), 8), 16, 10) % 8, '发布说明', '测试报告', '用户手册',
                      'release notes', 'test report', 'install guide', '升级包',
                      'hotfix')) AS title,
           `type`, product, ptype, version, tester, `text`, uploader, mtime
    FROM (
        SELECT seq,
               CONCAT(ELT(1 + CONV(LEFT(MD5(CONCAT('product', seq)), 8), 16, 10) % 500 % 25,
                          'atlas', 'borealis', 'cobalt', 'delta', 'ember', 'falcon',
                          'granite', 'harbor', 'iris', 'juniper', 'kestrel', 'lumen',
                          'meridian', 'nimbus', 'onyx', 'pioneer', 'quartz', 'raven',
                          'sierra', 'titan', 'umbra', 'vertex', 'willow', 'xenon', 'zephyr'),
                      '-', CONV(LEFT(MD5(CONCAT('product', seq)), 8), 16, 10) % 500 DIV 25) AS product,
               ELT(1 + CONV(LEFT(MD5(CONCAT('type', seq)), 8), 16, 10) % 12, 'firmware', 'driver', 'manual',
                   'report', 'installer', 'image', 'patch', 'datasheet', 'config', 'script',
                   'log', 'schematic') AS `type`,
               ELT(1 + CONV(LEFT(MD5(CONCAT('ptype', seq)), 8), 16, 10) % 6, 'router', 'switch', 'camera', 'sensor',
                   'gateway', 'controller') AS ptype,
               CONCAT('v', 1 + seq % 5, '.', seq % 13, '.', seq % 101) AS version,
               CONCAT('测试员', CONV(LEFT(MD5(CONCAT('tester', seq)), 8), 16, 10) % 40) AS tester,
               CONCAT_WS(' ',
                   ELT(1 + CONV(LEFT(MD5(CONCAT('a', seq)), 8), 16, 10) % 16, 'stable', 'beta', 'nightly',
                       'candidate', 'legacy', 'internal', 'customer', 'field', '正式版',
                       '内部版', '客户版', '验证', 'signed', 'unsigned', 'lts', 'preview'),
                   ELT(1 + CONV(LEFT(MD5(CONCAT('b', seq)), 8), 16, 10) % 16, 'build', 'bundle', 'archive',
                       'snapshot', 'package', 'release', 'drop', 'image', '构建', '发布',
                       '归档', '快照', 'rollup', 'cut', 'batch', 'set'),
                   ELT(1 + CONV(LEFT(MD5(CONCAT('c', seq)), 8), 16, 10) % 16, 'passed', 'failed', 'pending',
                       'reviewed', 'approved', 'blocked', 'retested', 'waived', '通过',
                       '失败', '待定', '已审核', 'flaky', 'verified', 'queued', 'skipped'),
                   CONCAT('ticket-', CONV(LEFT(MD5(CONCAT('d', seq)), 8), 16, 10) % 5000)) AS `text`,
               CONCAT('bench', LPAD(1 + CONV(LEFT(MD5(CONCAT('uploader', seq)), 8), 16, 10) % 1000, 4, '0'))
                   AS uploader,
               NOW() - INTERVAL (CONV(LEFT(MD5(CONCAT('mtime', seq)), 8), 16, 10) % (3 * 365 * 86400)) SECOND
                   AS mtime
        FROM seq_1_to_100000
    ) AS parts
) AS entries;

INSERT INTO files_search
SELECT mtime, id,
       CAST(LOWER(CONCAT_WS(' ', name, title, `type`, product, ptype, version, tester, `text`))
            AS BINARY)
FROM files;

ANALYZE TABLE users, files, files_search;

CALL p_search_index_build();
