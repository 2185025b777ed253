#pragma once

#include "platform/http/http.h"

#include <string>

namespace platform {

// Serves one file into `response` with conditional and range requests
// (RFC 7232, RFC 7233). A Content-Type already set on the response is kept;
// otherwise it follows the file name's extension, or the first bytes of the
// content. The file is opened now and sent later by the server with
// sendfile(2), so it is never read whole into memory.
//
// A request path ending in "/index.html" is redirected to "./" instead, so an
// index is only reachable under its directory's URL. Missing files and
// directories answer 404, unreadable ones 403, other failures 500, each as
// plain text; the caller's other headers stay on those answers.
void serveFile(const Request& request, Response& response, const std::string& path);

}  // namespace platform
