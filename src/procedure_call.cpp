/*
 * Turns a database call into a cursor already on its first row; a failed call or an empty result
 * gives nothing and puts the matching text in message.
 */
#include "procedure_call.h"

std::optional<db::Cursor> callFirstRow(db::Pool& pool, std::string_view statement,
                                       std::initializer_list<db::Arg> args, const CallTexts& texts,
                                       std::string& message) {
    auto cursor = db::call(pool, statement, args);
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
