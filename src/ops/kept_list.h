#pragma once

// The kept bytes as the live catalogue describes them (db/10's
// p_sys_kept_list): what verify checks the `.kept` folder against and what
// a backup takes before its dump.

#include "database/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ops {

struct KeptBlob {
    std::string blob;
    bool trash = false;          // a trashed entry's bytes; else a version's
    std::int64_t fileId = 0;     // the entry
    std::int64_t versionId = 0;  // 0 for a trashed entry
    std::string sha256;          // empty when never recorded
    std::int64_t size = -1;      // -1 when never recorded
};

struct KeptListing {
    // False when the catalogue has no versions and trash (db/10 not loaded).
    bool available = false;
    std::vector<KeptBlob> blobs;  // by blob
};

// Reads the list; nothing, with the reason in `error`, when the catalogue
// could not be asked.
std::optional<KeptListing> listKept(db::Pool& pool, std::string& error);

// "version 7 of entry 3" or "trashed entry 3".
std::string describeKept(const KeptBlob& b);

}  // namespace ops
