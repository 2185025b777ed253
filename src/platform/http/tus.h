#pragma once

// The pieces of the tus 1.0 resumable-upload protocol (tus.io) that know
// nothing of what is uploaded: header values, and the uploads in progress
// kept on disk. Each upload is two files in one directory: the bytes
// (".tus-<id>", written once, in order) and a small state file
// (".tus-<id>.state": owner, length, offset, expiry, metadata and the running
// SHA-256), replaced whole by a rename after the bytes it counts are synced.
// So the offset survives a restart of the service, and several instances
// sharing the directory can each continue any upload; a lock (flock) on the
// bytes keeps one writer per upload, and an instance removes only what has
// expired.

#include "platform/codec/sha256.h"
#include "platform/http/http.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::tus {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kExtensions = "creation,termination,expiration,checksum";
inline constexpr std::string_view kChecksumAlgorithms = "sha256";
inline constexpr std::string_view kPatchContentType = "application/offset+octet-stream";
// How names of an upload's files begin in the directory.
inline constexpr std::string_view kFilePrefix = ".tus-";

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A non-negative decimal number as the protocol's headers carry it.
std::optional<std::uint64_t> parseNumber(std::string_view text);
// Upload-Metadata: "key base64value" pairs separated by ","; a key may come
// without a value. Nothing when malformed or a key repeats.
std::optional<Metadata> parseMetadata(std::string_view text);
// Upload-Checksum: "sha256 <base64>"; nothing for another algorithm or a
// malformed value.
std::optional<Sha256::Digest> parseChecksum(std::string_view text, bool& unsupported);
// An upload id as this store makes them: 32 lowercase hexadecimal digits.
bool validId(std::string_view id);

// What a file of the store's directory is to its upload.
enum class FileRole {
    Bytes,              // ".tus-<id>"
    State,              // ".tus-<id>.state"
    StateBeingWritten,  // ".tus-<id>.state.tmp-<12 hex>", renamed over the state when written
};
struct NamedFile {
    std::string id;
    FileRole role = FileRole::Bytes;
};
// The upload and role a name of the directory stands for; nothing for a
// name the store never makes.
std::optional<NamedFile> parseFileName(std::string_view name);

struct Upload {
    std::string id;
    std::string owner;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    std::time_t expires = 0;
    Metadata metadata;
    Sha256 hash;  // of the bytes up to offset
    // Set once the upload was handed on; the bytes are gone then, and
    // `result` keeps what the owner of the store answered for it.
    bool finished = false;
    std::string result;

    const std::string* meta(std::string_view key) const;
};

struct Limits {
    std::uint64_t maxSize = 0;  // bytes in one upload; 0: no limit
    std::time_t expireSeconds = 24 * 60 * 60;
    std::size_t perOwner = 20;  // unfinished uploads of one owner at once; 0: no limit
};

class Store;

// One upload locked for change: appending, finishing or removing it.
class Lease {
public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Upload& upload() { return upload_; }
    const std::string& dataPath() const { return dataPath_; }
    int fd() const { return fd_; }

    // Appends the body at the upload's offset, at most up to its length,
    // hashing as the bytes arrive; what arrived is kept even when the body
    // breaks off. `expect`, when given, is the checksum of this body: on a
    // mismatch nothing of it is kept. Returns false on a failure to write;
    // `overflow` tells that the body held more than the upload lacks.
    struct AppendResult {
        bool written = true;      // false: the disk failed (what arrived before is kept)
        bool bodyBroken = false;  // the body ended early or the connection failed
        bool overflow = false;    // more bytes than the upload lacks
        bool checksumMismatch = false;
    };
    AppendResult append(BodySource& body, std::time_t now,
                        const std::optional<Sha256::Digest>& expect);

    // Syncs the bytes and writes the state.
    bool save();
    // The bytes were renamed away: keeps only the state, marked finished
    // with `result`, until it expires, so a client that lost the last
    // answer can still learn it.
    bool finish(std::string result);
    // Removes the bytes and the state.
    void remove();

private:
    friend class Store;
    Lease(const Store& store, Upload upload, int fd);

    const Store& store_;
    Upload upload_;
    std::string dataPath_;
    int fd_;
};

enum class LockResult { Locked, NotFound, Busy, Failed };

class Store {
public:
    Store(std::string dir, Limits limits);

    const Limits& limits() const { return limits_; }

    // Starts an upload: empty bytes and a state. Nothing when the owner
    // already has limits.perOwner unfinished ones (`tooMany`) or on a
    // failure to write.
    std::optional<Upload> create(const std::string& owner, std::uint64_t length, Metadata metadata,
                                 std::time_t now, bool& tooMany, std::string& error);

    // The upload as last saved; nothing when unknown or expired.
    std::optional<Upload> read(std::string_view id, std::time_t now) const;
    // The same, expired or not; for a scrub that reports what the sweep left.
    std::optional<Upload> saved(std::string_view id) const { return readState(id); }

    // Locks an unfinished upload for change; a crashed writer's bytes past
    // the saved offset are dropped.
    std::unique_ptr<Lease> lock(std::string_view id, std::time_t now, LockResult& result) const;

    // Marks a saved upload finished with `result`, for a process that
    // handed its bytes on and stopped before saying so. False when there is
    // no such upload or its state cannot be written.
    bool markFinished(std::string_view id, std::string result) const;

    // Removes what expired before `now` and leftovers of crashed writers;
    // returns how many uploads went.
    std::size_t sweep(std::time_t now) const;

    std::string dataPath(std::string_view id) const;
    std::string statePath(std::string_view id) const;

private:
    friend class Lease;
    bool writeState(const Upload& upload) const;
    std::optional<Upload> readState(std::string_view id) const;

    std::string dir_;
    Limits limits_;
};

}  // namespace platform::tus
