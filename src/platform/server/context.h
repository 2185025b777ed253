#pragma once

#include "platform/http/form.h"
#include "platform/http/http.h"
#include "platform/http/session.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using Params = std::vector<std::pair<std::string, std::string>>;

// What a handler and the middleware see of one request.
class Context {
public:
    Context(Request& request, Response& response) : req(request), res(response) {}

    Request& req;
    Response& res;
    Params params;
    // Attached by the session middleware.
    std::optional<Session> session;

    // Value of a path parameter, or the empty text.
    const std::string& param(std::string_view name) const;

    // The body read as a form, parsed once on first use.
    Form& form(const FormOptions& options = {});

    // Runs the rest of the chain.
    void next();

    // Set by the router before the chain runs.
    void setChain(const std::vector<HandlerFunc>* chain) {
        chain_ = chain;
        index_ = 0;
    }
    // Where diagnostic lines go (form parse failures); set by the router.
    std::function<void(const std::string&)> diagnostic;

private:
    const std::vector<HandlerFunc>* chain_ = nullptr;
    std::size_t index_ = 0;
    std::optional<Form> form_;
};

}  // namespace platform
