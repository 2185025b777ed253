#pragma once

// The manifest of a backup directory (DIR/manifest.tsv): which dump holds
// the catalogue and, for every entry of it, the object holding its file. It
// is renamed into place last, so it names a whole backup or the previous one.
//
//   # varnelo backup 2
//   # dump catalogue-<sha256>.sql <sha256> <bytes>
//   # whole yes|no
//   file_id link path sha256 size digest state source     (tab-separated)
//   ...one line per entry
//   blob kind file_id version_id sha256 size digest state source
//   ...one line per kept blob
//
// The second column line begins the kept blobs: the bytes of versions and
// trashed entries (storage root ".kept/<blob>"), kind `version` or `trash`,
// version_id 0 for a trashed entry; their objects are named by digest like
// the entries'. A manifest of version 1 (before kept blobs were backed up)
// has no such part and reads as one without blobs.
//
// digest: `recorded` (the catalogue's digest) or `computed` (the catalogue
// had none; the backup hashed the bytes it took). state: `ok`, or why the
// entry has no object: `missing` (no stored file), `mismatch` (the stored
// file, in place since before the dump, does not hold the catalogue's digest:
// damaged), `changing` (the file kept being replaced while the catalogue was
// read), `outside` (not a stored path), `unreadable`. source: the stored
// file's identity when it was taken ("-" when none).

#include "ops/object_store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ops {

struct ManifestEntry {
    std::int64_t id = 0;
    std::string link;
    std::string path;
    std::string sha256;
    std::int64_t size = -1;
    bool computed = false;
    std::string state = "ok";
    std::optional<FileIdentity> source;
};

// A kept blob and the object holding its bytes; the fields as an entry's.
struct KeptEntry {
    std::string blob;  // 32 lowercase hexadecimal digits
    bool trash = false;
    std::int64_t fileId = 0;
    std::int64_t versionId = 0;
    std::string sha256;
    std::int64_t size = -1;
    bool computed = false;
    std::string state = "ok";
    std::optional<FileIdentity> source;
};

struct Manifest {
    std::string dumpName;
    std::string dumpSha256;
    std::uint64_t dumpSize = 0;
    bool whole = false;
    std::vector<ManifestEntry> entries;
    std::vector<KeptEntry> kept;
};

inline constexpr const char* kManifestName = "manifest.tsv";

// Writes `m` to DIR/manifest.tsv through a synced temporary file and a
// rename, then syncs DIR.
bool writeManifest(const std::string& dir, const Manifest& m, std::string& error);
// Reads DIR/manifest.tsv; false with the reason when it is missing or not one.
bool readManifest(const std::string& dir, Manifest& m, std::string& error);

// Tab, line feed and backslash escaped, so any text fits a field.
std::string escapeField(const std::string& text);
std::string unescapeField(const std::string& text);

}  // namespace ops
