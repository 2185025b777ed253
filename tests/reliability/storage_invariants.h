#pragma once

// What must hold of a storage root and its catalogue whenever the service
// has started on them, however the process before it ended: the scrub finds
// nothing, every entry has its file with the bytes its digest was taken of,
// every stored file has its entry, nothing is left of an upload's commit,
// every upload the service answered as stored downloads whole, every kept
// version and trashed entry has its bytes under ".kept", and every blob there
// has its row (but for what a purge cut short left behind).
#include "support/service.h"

#include <chrono>
#include <filesystem>
#include <set>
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
    // Blobs whose rows a purge deleted before the kill, which may stay on the
    // disk until the orphan sweep's grace has passed.
    std::set<std::string> purgedBlobs;
};

// A row of the catalogue that keeps bytes under ".kept": a version
// (`kind` 'v', `id` its own) or a trashed entry ('t', `id` the entry's).
struct KeptRow {
    char kind = 'v';
    std::string id;
    std::string fileId;
    std::string blob;
    std::string sha256;   // empty when never recorded
    long long size = -1;  // -1 when never recorded
};

// Every version and trash row, oldest version first; empty (and `ok` false)
// when the catalogue has no such tables or cannot be read.
std::vector<KeptRow> keptRows(const std::string& catalogueDir, bool* ok = nullptr);

// The blob names in the storage root's ".kept" folder, sorted; anything else
// there is returned as it is named.
std::vector<std::string> keptFiles(const std::filesystem::path& storageRoot);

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
