#include "varnelo.h"

#include <sys/resource.h>

int main() {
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
