-- The plans of the statements bench/keep_cost.sh times, with the values the
-- procedures run them with (their variables are constants to the optimizer):
-- each must reach its rows through an index, except where it sums or lists
-- everything.
SET NAMES utf8mb4;

-- p_web_versions: one entry's versions, newest first.
EXPLAIN SELECT id, name, author, replaced_at, size, sha256
    FROM file_versions WHERE file_id = 16 ORDER BY id DESC;
-- p_web_trash_list: a user's trash and everyone's, page 1.
EXPLAIN SELECT COUNT(*) FROM trash WHERE 0 OR uploader = 'bench0002';
EXPLAIN SELECT t.file_id, t.name, (SELECT COUNT(*) FROM file_versions v WHERE v.file_id = t.file_id)
    FROM trash t WHERE 0 OR t.uploader = 'bench0002'
    ORDER BY t.removed_at DESC, t.file_id DESC LIMIT 0, 15;
EXPLAIN SELECT t.file_id, t.name, (SELECT COUNT(*) FROM file_versions v WHERE v.file_id = t.file_id)
    FROM trash t WHERE 1 OR t.uploader = 'bench0100'
    ORDER BY t.removed_at DESC, t.file_id DESC LIMIT 0, 15;
-- p_sys_trash_purge: the entries due, then p_trash_purge_rows on them.
EXPLAIN SELECT file_id FROM trash WHERE removed_at < NOW() - INTERVAL 30 DAY ORDER BY removed_at LIMIT 500;
CREATE TEMPORARY TABLE trash_doomed (file_id BIGINT UNSIGNED PRIMARY KEY);
INSERT INTO trash_doomed
    SELECT file_id FROM trash WHERE removed_at < NOW() - INTERVAL 30 DAY ORDER BY removed_at LIMIT 500;
ANALYZE TABLE trash_doomed;
EXPLAIN SELECT v.`blob` FROM file_versions v JOIN trash_doomed d ON d.file_id = v.file_id;
EXPLAIN DELETE v FROM file_versions v JOIN trash_doomed d ON d.file_id = v.file_id;
EXPLAIN DELETE t FROM trash t JOIN trash_doomed d ON d.file_id = t.file_id;
DROP TEMPORARY TABLE trash_doomed;
-- p_sys_versions_thin: both rankings over every version.
EXPLAIN SELECT id, `blob` FROM (SELECT id, `blob`, replaced_at,
        ROW_NUMBER() OVER (PARTITION BY file_id ORDER BY id DESC) AS newest,
        ROW_NUMBER() OVER (PARTITION BY file_id, DATE(replaced_at) ORDER BY id DESC) AS of_day
        FROM file_versions) v
    WHERE newest > 10 AND (replaced_at < NOW() - INTERVAL 30 DAY
                           OR (replaced_at < NOW() - INTERVAL 1 DAY AND of_day > 1))
    ORDER BY id LIMIT 500;
-- p_space_sums: one account's versions, of current entries and of its trash.
EXPLAIN SELECT SUM(v.size) FROM files f JOIN file_versions v ON v.file_id = f.id
    WHERE f.uploader = 'bench0002';
EXPLAIN SELECT SUM(v.size) FROM trash t JOIN file_versions v ON v.file_id = t.file_id
    WHERE t.uploader = 'bench0002';
-- p_web_space_users: the versions of every account.
EXPLAIN SELECT o.uploader, SUM(v.size)
    FROM (SELECT id AS file_id, uploader FROM files
          UNION ALL SELECT file_id, uploader FROM trash) AS o
    JOIN file_versions v ON v.file_id = o.file_id
    GROUP BY o.uploader;
