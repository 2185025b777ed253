#pragma once

// `varnelo verify [--rate MIB_PER_S] [--record-missing]`: the storage check
// an operator runs. Run from the service's working directory
// (conf/config.json, the storage root).
//
// Re-reads every stored file at a bounded rate (default 64 MiB/s, 0: no
// bound) and compares it with the catalogue: entries whose file is missing,
// files no entry names, and files whose SHA-256 or size differ from what was
// recorded. A difference is recorded as damage (as the service's scrub
// records it, storage/storage_scrub.h), and a file recorded as damaged that
// matches again is cleared. Lists what else the storage root holds: staging
// files of uploads with their age (a problem once no live upload owns one, or
// a resumable one outlived its expiry by a sweep interval), dot files and
// directories the service does not make. The kept bytes of versions and
// trashed entries (".kept/<blob>") are checked against the catalogue's rows
// the same way: each row's blob present and holding its recorded SHA-256 and
// size, each blob with a row (one without is an orphan the retention's sweep
// removes once it is kStaleAfter old; a problem only when it outlived that
// by a sweep interval). With --record-missing it records
// the digest of entries stored before digests were kept (never replacing
// one). Exit status 0 when all is well, 1 when anything is wrong (a damaged
// file included), 2 when it could not check (no database, or one without the
// optional objects of db/04_file_digests.sql).
int runVerify(int argc, char** argv);
