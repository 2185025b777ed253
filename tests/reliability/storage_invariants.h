#pragma once

// What must hold of a storage root and its catalogue whenever the service
// has started on them, however the process before it ended: the scrub finds
// nothing, every entry has its file with the bytes its digest was taken of,
// every stored file has its entry, nothing is left of an upload's commit,
// and every upload the service answered as stored downloads whole.
#include "support/service.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace reliability {

// An upload the service answered as stored: its name and the bytes sent.
struct StoredUpload {
    std::string name;
    std::string content;
};

struct StorageCheck {
    // The running service, in the working directory to check.
    const testing_support::ServiceProcess* service = nullptr;
    // The server directory of its catalogue database (runSql).
    std::string catalogueDir;
    // A session that may download every entry.
    std::string cookie;
    // Uploads answered as stored and neither replaced nor removed since.
    std::vector<StoredUpload> stored;
    // How long leftovers of interrupted commits may take to go: the sweep
    // that removes them runs beside the listener.
    std::chrono::milliseconds settle = std::chrono::seconds(3);
};

// Everything that does not hold, one line each; empty when all is well.
std::vector<std::string> storageProblems(const StorageCheck& check);

// Files at the top of the storage root that no live upload owns: staging
// files, state of resumable uploads that are finished or whose bytes are
// gone, and any other dot file (a commit's record left behind).
std::vector<std::string> commitLeftovers(const std::filesystem::path& storageRoot);

// What `varnelo verify --rate 0` says in `dir`: its exit status and output.
struct VerifyRun {
    int status = -1;
    std::string output;
};
VerifyRun runVerify(const std::filesystem::path& dir);

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits, by OpenSSL.
std::string sha256Hex(std::string_view bytes);

// The download link of an entry uploaded this year under `name`.
std::string downloadLinkOf(const std::string& name);

}  // namespace reliability
