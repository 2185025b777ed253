#include "app/varnelo.h"
#include "ops/backup.h"
#include "ops/verify.h"

#include <openssl/crypto.h>

#include <sys/resource.h>

#include <string_view>

int main(int argc, char** argv) {
    // Worker threads end on their own, and the last of them may still be
    // ending while the process exits: OpenSSL's own clean-up at exit would
    // free the per-thread state their ending still frees, and crash a stop
    // that should end with status 0. The system frees it all at exit anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (argc > 1 && std::string_view(argv[1]) == "verify") return runVerify(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "backup") return runBackup(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "restore") return runRestore(argc, argv);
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
