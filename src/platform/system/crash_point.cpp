#include "platform/system/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

namespace {

const char* armedName() {
    const char* name = std::getenv("VARNELO_CRASH_AT");
    return name != nullptr && *name != '\0' ? name : nullptr;
}

void say(const std::string& line) {
    // write(2), not a stream: nothing may be buffered when the kill comes.
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    static_cast<void>(written);
}

}  // namespace

#ifdef VARNELO_CRASH_POINTS
void crashPoint(std::string_view name) {
    static const char* const armed = armedName();
    if (armed == nullptr || name != armed) return;
    say("[varnelo] crash point " + std::string(name) + ": killing the process\n");
    ::kill(::getpid(), SIGKILL);
    // SIGKILL cannot be caught; nothing runs past it.
    ::_exit(137);
}
#endif

void announceCrashPoint() {
    const char* armed = armedName();
    if (armed == nullptr) return;
#ifdef VARNELO_CRASH_POINTS
    say("[varnelo] crash point " + std::string(armed) + " armed: the process dies there\n");
#else
    say("[varnelo] VARNELO_CRASH_AT ignored: this build has no crash points\n");
#endif
}

}  // namespace platform
