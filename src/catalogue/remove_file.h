#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/server/context.h"

#include <string>

struct RemoveFileReq {
    std::string FileId;
};

struct RemoveFileResp : Envelope {};

// What one removal came to: whether the entry and its file are gone, and the
// message a single removal answers with.
struct RemovalOutcome {
    bool removed = false;
    std::string message;
};

// Removes entry `id` on behalf of `account`: the catalogue decides, then the
// stored file goes. Every removal, single or in bulk, takes this one way.
// With a catalogue that keeps a trash (db/10), the entry moves there and its
// file is renamed to kept bytes (storage/kept_bytes.h); the answers are the
// same either way.
RemovalOutcome removeEntry(db::Pool& pool, const std::string& account, const std::string& id);

void removeFile(platform::Context& ctx, db::Pool& pool);
