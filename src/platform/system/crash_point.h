#pragma once

// Named places where a test can make the process die as a power cut or an
// out-of-memory kill would: at once, by SIGKILL, with nothing flushed or
// unwound. The place is named at start in the environment variable
// VARNELO_CRASH_AT. Only builds made with VARNELO_CRASH_POINTS (the test
// builds) know them; in any other build the call is empty and the variable
// is ignored, so a release run can never be ended this way.

#include <string_view>

namespace platform {

#ifdef VARNELO_CRASH_POINTS
// Ends the process with SIGKILL when `name` is the place VARNELO_CRASH_AT
// names, after one line on standard error saying so.
void crashPoint(std::string_view name);
#else
inline void crashPoint(std::string_view /*name*/) {}
#endif

// Says on standard error, once at start, that a crash point is armed (or
// that this build ignores VARNELO_CRASH_AT), so no run is ended by
// surprise.
void announceCrashPoint();

}  // namespace platform
