/*
 * Gives handlers path parameters, a form kept after its first parse, and a chain whose position in
 * index_ is shared by nested next() calls.
 */
#include "platform/server/context.h"

namespace platform {

const std::string& Context::param(std::string_view name) const {
    static const std::string empty;
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return empty;
}

Form& Context::form(const FormOptions& options) {
    if (!form_) {
        form_ = parseForm(req, options);
        if (!form_->error.empty() && form_->multipart && diagnostic) {
            diagnostic("error on parse multipart form: " + form_->error);
        }
    }
    return *form_;
}

void Context::next() {
    if (chain_ == nullptr) return;
    while (index_ < chain_->size()) {
        // index_ moves on before the call, so a nested next() starts at the following handler.
        const auto& handler = (*chain_)[index_++];
        handler(*this);
        // A middleware that called next() itself has already run the rest.
        if (index_ >= chain_->size()) break;
    }
}

}  // namespace platform
