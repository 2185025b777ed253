/*
 * Runs the rest of the handler chain inside a try block and turns whatever escapes it into a
 * report and, if still possible, a 500. When nothing is thrown, the lambda returns straight after
 * ctx.next(). Otherwise the catch blocks only keep the fault text, and the report goes out before
 * the response is touched.
 */
#include "platform/server/recovery.h"

#include "platform/server/request_log.h"
#include "platform/system/descriptor.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

namespace platform {

HandlerFunc recovery() {
    return [](Context& ctx) {
        std::string fault;
        try {
            ctx.next();
            return;
        } catch (const std::exception& e) {
            fault = e.what();
        } catch (...) {
            fault = "unknown fault";
        }
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
        std::string report = std::string("\n\n") + stamp + " [Recovery] fault recovered:\n" +
                             ctx.req.method + " " + loggablePath(ctx.req.path) + "\n" + fault +
                             "\n";
        void* frames[64];
        const int depth = backtrace(frames, 64);
        char** symbols = backtrace_symbols(frames, depth);
        for (int i = 0; symbols != nullptr && i < depth; ++i) {
            report += "\t";
            report += symbols[i];
            report += "\n";
        }
        // One free is enough, because the strings share a block with the pointer array; freeing
        // null does nothing.
        std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols mallocs
        writeAll(STDERR_FILENO, report);
        if (!ctx.res.committed()) {
            // Starting from a new Response drops headers and body the handler had partly filled
            // in.
            ctx.res = Response{};
            ctx.res.setStatus(500);
            ctx.res.commit();
        }
    };
}

}  // namespace platform
