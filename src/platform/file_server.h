#pragma once

#include "platform/http.h"

#include <string>

namespace platform {

// Serves one file into `response` with conditional and range requests
// (RFC 7232, RFC 7233). A Content-Type already set on the response is kept;
// otherwise it follows the file name's extension, or the first bytes of the
// content. The file is opened now and sent later by the server with
// sendfile(2), so it is never read whole into memory.
void serveFile(const Request& request, Response& response, const std::string& path);

}  // namespace platform
