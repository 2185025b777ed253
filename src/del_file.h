/*
 * Declares removeFile with its request, a single FileId, and a reply that adds nothing to
 * Envelope.
 */
#pragma once

#include "platform/context.h"
#include "response_frame.h"
#include "varnelo_mysql.h"

#include <string>

struct RemoveFileReq {
    std::string FileId;
};

struct RemoveFileResp : Envelope {};

void removeFile(platform::Context& ctx, db::Pool& pool);
