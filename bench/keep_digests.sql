-- Sizes and digests for the benchmark catalogue (bench/seed.sql), so that the
-- space figures of bench/keep_cost.sh count real-looking bytes: every entry
-- gets a file_digests row as an upload writes it, its size drawn log-uniform
-- from 1 KiB to 128 MiB (many small files, a few large ones), the same every
-- run (every choice is an MD5 of the entry's id). Loaded after bench/seed.sql.
SET NAMES utf8mb4;

DELETE FROM file_digests;
INSERT INTO file_digests (file_id, sha256, size, mtime_ns)
SELECT id,
       SHA2(CONCAT('bytes', id), 256),
       FLOOR(1024 * POW(2, (CONV(LEFT(MD5(CONCAT('size', id)), 8), 16, 10) % 1700) / 100)),
       0
FROM files;

ANALYZE TABLE file_digests;
