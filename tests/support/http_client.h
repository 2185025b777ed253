#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpResponse {
    unsigned status = 0;
    boost::beast::http::fields headers;
    std::string body;

    std::string header(const std::string& name) const;
    // All values of a repeated header, e.g. Set-Cookie.
    std::vector<std::string> headerValues(const std::string& name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool http10 = false;
};

// One request on a fresh connection to 127.0.0.1:port. Throws on I/O errors.
HttpResponse send(unsigned short port, const HttpRequest& request);

// Shorthands.
HttpResponse get(unsigned short port, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {});
HttpResponse postForm(unsigned short port, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& cookie = {});

// Writes raw bytes and reads until the server closes or `timeoutMs` passes.
std::string sendRaw(unsigned short port, const std::string& bytes, int timeoutMs = 5000);

std::string urlEncode(const std::string& text);

// The "name=value" part of a Set-Cookie header, for sending it back.
std::string cookiePair(const std::string& setCookie);

}  // namespace testing_support
