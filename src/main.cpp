#include "varnelo.h"
#include "verify.h"

#include <sys/resource.h>

#include <string_view>

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "verify") return runVerify(argc, argv);
    // Every connection holds a descriptor for as long as it is open; the
    // usual soft limit of 1,024 would stop accepting long before the
    // process's real limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return runVarnelo();
}
