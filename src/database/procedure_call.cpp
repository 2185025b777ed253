/*
 * Runs a catalogue statement and turns each shortfall into the handler's message. callFirstRow
 * builds on callProcedure, which sorts a failed call by its error text: a lacking optional feature
 * gets its own words and status, any other failure the caller's.
 */
#include "database/procedure_call.h"

#include <iostream>

// The search from position 0 matches only at the start, and the colon keeps "Error 13050:" from
// passing as 1305.
bool optionalObjectMissing(const std::string& error) {
    // 1305: no such procedure; 1146: no such table.
    return error.rfind("Error 1305:", 0) == 0 || error.rfind("Error 1146:", 0) == 0;
}

bool OptionalFeature::missing(const std::string& error) {
    if (!optionalObjectMissing(error)) return false;
    // The atomic exchange lets one of several concurrent requests print; the others still get
    // true.
    if (!told_.exchange(true)) std::cerr << "[varnelo] " << notice_ << ": " << error << std::endl;
    return true;
}

void Shortfall::sayFailed(const CallTexts& texts, const std::string& error) const {
    message_->assign(texts.failed);
    if (texts.withError) message_->append(error);
}

void Shortfall::featureMissing(std::string_view text) const {
    message_->assign(text);
    // Both pointers are null when the caller gave only a message; then just the text changes.
    if (response_ != nullptr) response_->setStatus(kFeatureMissingStatus);
    if (status_ != nullptr) *status_ = kFeatureMissingStatus;
}

std::optional<db::Cursor> callProcedure(db::Pool& pool, db::Retry retry, std::string_view statement,
                                        std::initializer_list<db::Arg> args, const CallTexts& texts,
                                        Shortfall out) {
    auto cursor = db::call(pool, retry, statement, args);
    if (cursor.ok()) return cursor;
    if (texts.feature != nullptr && texts.feature->missing(cursor.error())) {
        out.featureMissing(texts.feature->unavailable());
    } else {
        out.sayFailed(texts, cursor.error());
    }
    return std::nullopt;
}

std::optional<db::Cursor> callFirstRow(db::Pool& pool, db::Retry retry, std::string_view statement,
                                       std::initializer_list<db::Arg> args, const CallTexts& texts,
                                       Shortfall out) {
    auto cursor = callProcedure(pool, retry, statement, args, texts, out);
    if (!cursor) return std::nullopt;
    if (!cursor->firstRow()) {
        // callProcedure has not touched the message on this path, as the call itself succeeded.
        out.say(texts.noRow);
        return std::nullopt;
    }
    return cursor;
}
