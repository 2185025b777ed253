#pragma once

// The SHA-256 of stored files, kept in the catalogue database through the
// optional procedures of db/04_file_digests.sql. Against a database without
// them every function here does nothing and says so once on standard error.

#include "database/pool.h"
#include "platform/codec/sha256.h"

#include <cstdint>
#include <optional>
#include <string>

// Records the digest of entry `fileId`'s stored file at `path` (whose size
// and modification time are recorded with it). Failures are only reported:
// a missing digest is computed again on the next download.
void recordFileDigest(db::Pool& pool, std::int64_t fileId, const std::string& path,
                      const platform::Sha256::Digest& digest);

// The digest of entry `fileId`'s stored file at `path`: the recorded one when
// it still matches the file's size and modification time, else computed from
// the file now and recorded. Nothing when digests are off or the file cannot
// be read.
std::optional<platform::Sha256::Digest> fileDigest(db::Pool& pool, std::int64_t fileId,
                                                   const std::string& path);

// Whether the file at `path` is still the one a digest was recorded for: a
// regular file of `size` bytes last modified at `mtimeNs`. Looks at its
// status only, never at its bytes.
bool fileMatchesRecord(const std::string& path, std::int64_t size, std::int64_t mtimeNs);

// False once the database was found to lack the optional procedures.
bool fileDigestsOn();

// Reports a failed call of an optional procedure: a missing procedure or
// table (errors 1305, 1146) turns digests off with one line on standard
// error; anything else is reported as it is.
void digestCallFailed(const std::string& procedure, const std::string& error);
