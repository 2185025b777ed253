#pragma once

// The content-addressed objects of a backup directory: DIR/files/<sha256>.
// An object's name is the SHA-256 of its bytes, checked when it was written,
// so an object that is present never needs reading again. Objects are hard
// links to stored files where the backup shares their file system (a stored
// file is only ever replaced by a rename, never changed in place), copies
// otherwise.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ops {

// What identifies the bytes of a stored file without reading them: the file
// they live in and its size and times. A stored file is replaced, never
// rewritten, so the same identity means the same bytes.
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    static FileIdentity of(const struct stat& st);
    std::string text() const;  // "dev:ino:size:mtime:ctime"
    static std::optional<FileIdentity> parse(const std::string& text);
    bool sameFile(const FileIdentity& other) const {
        return dev == other.dev && ino == other.ino && size == other.size &&
               mtimeNs == other.mtimeNs;
    }
};

struct Captured {
    std::string sha256;
    std::uint64_t size = 0;
    FileIdentity identity;  // of the source file the bytes were taken from
    bool added = false;     // a new object; false when one of that digest was there
};

enum class CaptureError { None, Missing, Unreadable, Unwritable };

class ObjectStore {
public:
    // `dir` is DIR/files (created when missing). `copyOnly` never links.
    ObjectStore(std::string dir, bool copyOnly);

    bool ready(std::string& error);
    std::string objectPath(const std::string& sha256) const { return dir_ + "/" + sha256; }
    bool has(const std::string& sha256) const;

    // Takes the bytes at `source` in under their own digest: a hard link
    // (read once to hash it) or, across file systems, a copy hashed as it is
    // written (durable after sync()). The source is opened once, so a rename over it
    // meanwhile cannot mix two files.
    std::optional<Captured> capture(const std::string& source, CaptureError& why,
                                    std::string& error);

    // Makes the objects written and their names durable.
    bool sync(std::string& error) const;
    bool linking() const { return link_; }

private:
    std::string tempName();

    std::string dir_;
    bool link_;
    unsigned counter_ = 0;
    std::vector<char> buffer_;
};

// Memory for reading files, made once per run: a fresh megabyte for each of
// many small files costs more than reading them.
using ReadBuffer = std::vector<char>;
ReadBuffer readBuffer();

// The SHA-256 (hexadecimal) of what is left to read from `fd`.
std::optional<std::string> hashFd(int fd, std::uint64_t& size, ReadBuffer& buf);

// Copies `from` to a new file `to` (never replacing one) while hashing; the
// digest, or nothing with `error` set. Not synced: the caller syncs the file
// system once after all copies (syncFileSystem), far cheaper than a sync
// for each of many small files.
std::optional<std::string> copyHashed(int fromFd, const std::string& to, std::uint64_t& size,
                                      ReadBuffer& buf, std::string& error);

// Writes out everything the file system holding `path` has not written yet
// (syncfs(2)): the bytes and names of every copy made before it.
bool syncFileSystem(const std::string& path, std::string& error);

// Syncs a directory, so names made or removed in it survive a crash.
bool syncDirectory(const std::string& dir, std::string& error);

}  // namespace ops
