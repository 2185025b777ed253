#pragma once

// The SHA-256 of stored files, kept in the catalogue database through the
// optional procedures of db/04_file_digests.sql. A digest is recorded once,
// from the bytes an upload brought (or, for a file stored before digests
// were kept, by the scrub); nothing here reads a stored file to learn it
// again. Against a database without the procedures every function here does
// nothing and says so once on standard error.

#include "database/pool.h"
#include "platform/codec/sha256.h"

#include <cstdint>
#include <optional>
#include <string>

// Records `digest`, taken from the bytes an upload of entry `fileId` brought,
// for its stored file at `path` (whose size is recorded with it). It replaces
// whatever was recorded, damage included: those were other bytes. Failures
// are only reported.
// `sha256` is the digest in lowercase hexadecimal.
void recordFileDigest(db::Pool& pool, std::int64_t fileId, const std::string& path,
                      const std::string& sha256);

// The digest recorded for entry `fileId`, whose stored file is at `path`:
// also when the file no longer matches it, so that a client sees the
// mismatch. Nothing when digests are off or none is recorded.
std::optional<platform::Sha256::Digest> fileDigest(db::Pool& pool, std::int64_t fileId,
                                                   const std::string& path);

// Drops what this process keeps of entry `fileId`'s recorded digest, after a
// change that leaves the stored file as it was (bytes accepted as they are).
void forgetFileDigest(std::int64_t fileId);

// False once the database was found to lack the optional procedures.
bool fileDigestsOn();

// Reports a failed call of an optional procedure: a missing procedure or
// table (errors 1305, 1146) turns digests off with one line on standard
// error; anything else is reported as it is.
void digestCallFailed(const std::string& procedure, const std::string& error);
