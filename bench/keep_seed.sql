-- Versions and the trash for the benchmark catalogue (bench/seed.sql and
-- bench/keep_digests.sql), written the way the service writes them, the same
-- every run (every choice is an MD5 of the entry's id):
--   * 2 % of entries had their current bytes put there by an administrator
--     (file_authors, as p_version_author leaves it);
--   * 30 % of entries have 1 to 5 earlier versions, each the row
--     p_version_keep inserts: the entry's details, who uploaded those bytes,
--     a digest, a size of 50-150 % of the current one, replaced at times a
--     few days to a few months apart, the newest within the last 30 days;
--   * 5 % of entries are in the trash (the row p_web_trash_file inserts, then
--     the entry deleted as it deletes it), removed over the last 33⅓ days, so
--     a 30-day retention finds a tenth of them due; their versions stay.
-- Loaded after bench/keep_digests.sql into a catalogue without versions.
SET NAMES utf8mb4;

DELETE FROM file_authors;
INSERT INTO file_authors (file_id, author)
SELECT id, CONCAT('bench', LPAD(100 * (1 + CONV(LEFT(MD5(CONCAT('admin', id)), 8), 16, 10) % 10), 4, '0'))
FROM files
WHERE CONV(LEFT(MD5(CONCAT('author', id)), 8), 16, 10) % 100 < 2;
DELETE FROM file_authors WHERE file_id IN (SELECT id FROM files WHERE uploader = author);

INSERT INTO file_versions (file_id, `blob`, name, title, `type`, product, ptype, version, svnpath,
                           tester, `text`, author, mtime, sha256, size, replaced_at, replaced_by)
SELECT file_id, `blob`, name, title, `type`, product, ptype, version, svnpath, tester, `text`,
       author, replaced_at - INTERVAL (CONV(LEFT(MD5(CONCAT('vmtime', file_id, '-', k)), 8), 16, 10)
                                       % (30 * 86400)) SECOND,
       sha256, size, replaced_at, replaced_by
FROM (
    SELECT f.id AS file_id, s.seq AS k,
           MD5(CONCAT('blob-v', f.id, '-', s.seq)) AS `blob`,
           f.name, f.title, f.`type`, f.product, f.ptype, f.version, f.svnpath, f.tester, f.`text`,
           IF(CONV(LEFT(MD5(CONCAT('vauthor', f.id, '-', s.seq)), 8), 16, 10) % 50 = 0,
              CONCAT('bench', LPAD(100 * (1 + CONV(LEFT(MD5(CONCAT('admin', f.id)), 8), 16, 10) % 10), 4, '0')),
              f.uploader) AS author,
           SHA2(CONCAT('bytes', f.id, '-', s.seq), 256) AS sha256,
           GREATEST(1, FLOOR(d.size * (50 + CONV(LEFT(MD5(CONCAT('vsize', f.id, '-', s.seq)), 8), 16, 10) % 101)
                             / 100)) AS size,
           NOW() - INTERVAL ((n.n - s.seq) * (1 + CONV(LEFT(MD5(CONCAT('step', f.id)), 8), 16, 10) % 60) * 86400
                             + CONV(LEFT(MD5(CONCAT('off', f.id)), 8), 16, 10) % (30 * 86400)) SECOND
               AS replaced_at,
           f.uploader AS replaced_by
    FROM files f
    JOIN file_digests d ON d.file_id = f.id
    JOIN (SELECT id, 1 + CONV(LEFT(MD5(CONCAT('count', id)), 8), 16, 10) % 5 AS n
          FROM files
          WHERE CONV(LEFT(MD5(CONCAT('kept', id)), 8), 16, 10) % 100 < 30) AS n ON n.id = f.id
    JOIN seq_1_to_5 s ON s.seq <= n.n
) AS v
ORDER BY file_id, k;

INSERT INTO trash (file_id, `blob`, name, path, link, title, `type`, product, ptype, version,
                   svnpath, tester, `text`, uploader, author, mtime, sha256, size,
                   removed_at, removed_by)
SELECT f.id, MD5(CONCAT('blob-t', f.id)), f.name, f.path, f.link, f.title, f.`type`, f.product,
       f.ptype, f.version, f.svnpath, f.tester, f.`text`, f.uploader,
       COALESCE(a.author, f.uploader), f.mtime, d.sha256, d.size,
       NOW() - INTERVAL (CONV(LEFT(MD5(CONCAT('removed', f.id)), 8), 16, 10) % (100 * 86400 DIV 3)) SECOND,
       IF(CONV(LEFT(MD5(CONCAT('remover', f.id)), 8), 16, 10) % 20 = 0, 'bench0100', f.uploader)
FROM files f
LEFT JOIN file_digests d ON d.file_id = f.id
LEFT JOIN file_authors a ON a.file_id = f.id
WHERE CONV(LEFT(MD5(CONCAT('trash', f.id)), 8), 16, 10) % 100 < 5;
-- Their digests, authors and search rows go with them (foreign keys and triggers).
DELETE FROM files WHERE id IN (SELECT file_id FROM trash);

ANALYZE TABLE files, file_digests, file_authors, file_versions, trash;
