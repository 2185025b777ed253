#include "database/procedure_call.h"

#include <iostream>

bool optionalObjectMissing(const std::string& error) {
    // 1305: no such procedure; 1146: no such table.
    return error.rfind("Error 1305:", 0) == 0 || error.rfind("Error 1146:", 0) == 0;
}

bool OptionalFeature::missing(const std::string& error) {
    if (!optionalObjectMissing(error)) return false;
    if (!told_.exchange(true)) std::cerr << "[varnelo] " << notice_ << ": " << error << std::endl;
    return true;
}

std::optional<db::Cursor> callFirstRow(db::Pool& pool, db::Retry retry, std::string_view statement,
                                       std::initializer_list<db::Arg> args, const CallTexts& texts,
                                       std::string& message) {
    auto cursor = db::call(pool, retry, statement, args);
    if (!cursor.ok()) {
        message = texts.failed;
        if (texts.withError) message += cursor.error();
        return std::nullopt;
    }
    if (!cursor.firstRow()) {
        message = texts.noRow;
        return std::nullopt;
    }
    return cursor;
}
