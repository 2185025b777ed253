/*
 * Declares the form handler for editing a file's details and its request, which is filled by
 * position, so field order matters.
 */
#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/server/context.h"

#include <string>

struct ModFileReq {
    std::string FileId;
    std::string Name;
    std::string Title;
    std::string Type;
    std::string Product;
    std::string ProdType;
    std::string Version;
    std::string Svnpath;
    std::string Text;
};

struct ModFileResp : Envelope {};

void modifyFileInfo(platform::Context& ctx, db::Pool& pool);
