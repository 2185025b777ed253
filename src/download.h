#pragma once

#include "platform/context.h"
#include "varnelo_mysql.h"

#include <string>

struct DownloadReq {
    std::string Fpath;
    std::string Fname;
};

void downloadFile(platform::Context& ctx, db::Pool& pool);
