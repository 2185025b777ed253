/*
 * Parses the header values of resumable uploads and moves each upload between memory and its files
 * on disk. A Store creates, reads and sweeps uploads; lock() turns an id into a Lease, which holds
 * the locked descriptor and a working copy of the Upload. append() moves that copy's offset and
 * hash on as bytes reach the file, and other readers see the progress only once save() has passed
 * it to writeState(). A caller creates an upload, locks it for each body, and calls finish() after
 * moving the bytes away. The names that dataPath() and statePath() build are the ones
 * parseFileName() recognises for sweep().
 */
#include "platform/http/tus.h"

#include "platform/codec/crypto.h"
#include "platform/codec/text.h"
#include "platform/system/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::tus {

namespace {

// Both parts serve to build names and to recognise them again in parseFileName(), so changing
// either leaves files already on disk unrecognised by sweep().
constexpr std::string_view kStateSuffix = ".state";
constexpr std::string_view kTempInfix = ".tmp-";
// Random hexadecimal digits after kTempInfix.
constexpr std::size_t kTempDigits = 12;
// Bytes read from the body at a time.
constexpr std::size_t kPiece = 256U << 10U;
// A long body is synced and its offset saved this often, so a crash of the
// service in the middle of one request loses at most this much.
constexpr std::uint64_t kCheckpoint = 64ULL << 20U;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any error reads
// as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// True for empty text as well, so callers check the length themselves.
bool lowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Reverses toHex for the state file: "4a" becomes the one byte 0x4A, and empty input gives an
// empty string, which is how an empty result reads back.
std::optional<std::string> unhex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // from_chars stops quietly at the first bad digit, so "4g" would yield 4; comparing the
        // end pointer catches that.
        if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(value));
    }
    return out;
}

}  // namespace

// Any number of 19 digits fits in 64 bits, whose largest value has 20, so the limit on digits
// rules out overflow.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    return text::wholeNumber<std::uint64_t>(text, {.maxDigits = 19});
}

// Cuts one pair per round at the next comma: "name Zm9v,flag" gives name = "foo" and flag = "".
// Blank text is a valid empty list, while a trailing comma leaves an empty last key and fails the
// whole header.
std::optional<Metadata> parseMetadata(std::string_view text) {
    Metadata out;
    if (trim(text).empty()) return out;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view pair = trim(text.substr(0, comma));
        const auto space = pair.find(' ');
        const std::string_view key = pair.substr(0, space);
        // Only a space separates key from value, so a tab left inside the key means a malformed
        // pair.
        if (key.empty() || key.find_first_of(",\t") != std::string_view::npos) return std::nullopt;
        std::string value;
        if (space != std::string_view::npos) {
            auto decoded = base64Decode(trim(pair.substr(space + 1)));
            if (!decoded) return std::nullopt;
            value = std::move(*decoded);
        }
        for (const auto& [k, v] : out) {
            if (k == key) return std::nullopt;
        }
        out.emplace_back(std::string(key), std::move(value));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// `unsupported` is set only when another algorithm is named before a space. Text without a space
// or with a bad digest returns nothing with the flag false, so the caller can answer the two cases
// differently.
std::optional<Sha256::Digest> parseChecksum(std::string_view text, bool& unsupported) {
    unsupported = false;
    text = trim(text);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (text.substr(0, space) != "sha256") {
        unsupported = true;
        return std::nullopt;
    }
    const auto bytes = base64Decode(trim(text.substr(space + 1)));
    // The size must match exactly before the copy, because `out` is a fixed array.
    if (!bytes || bytes->size() != Sha256::kSize) return std::nullopt;
    Sha256::Digest out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

bool validId(std::string_view id) { return id.size() == 32 && lowerHex(id); }

std::optional<NamedFile> parseFileName(std::string_view name) {
    if (name.substr(0, kFilePrefix.size()) != kFilePrefix) return std::nullopt;
    name.remove_prefix(kFilePrefix.size());
    const std::string_view id = name.substr(0, 32);
    if (!validId(id)) return std::nullopt;
    // validId() has just proved that 32 characters are there, so this substr cannot throw; it may
    // be empty, which means the bytes file.
    const std::string_view suffix = name.substr(32);
    NamedFile out{std::string(id), FileRole::Bytes};
    if (suffix.empty()) return out;
    if (suffix == kStateSuffix) {
        out.role = FileRole::State;
        return out;
    }
    const std::string temp = std::string(kStateSuffix) + std::string(kTempInfix);
    if (suffix.size() == temp.size() + kTempDigits && suffix.substr(0, temp.size()) == temp &&
        lowerHex(suffix.substr(temp.size()))) {
        out.role = FileRole::StateBeingWritten;
        return out;
    }
    return std::nullopt;
}

// Null means the key is absent; a key sent without a value gives a pointer to an empty string. The
// pointer refers into `metadata` and lasts only while that is unchanged.
const std::string* Upload::meta(std::string_view key) const {
    for (const auto& [k, v] : metadata) {
        if (k == key) return &v;
    }
    return nullptr;
}

Store::Store(std::string dir, Limits limits) : dir_(std::move(dir)), limits_(limits) {}

// Does not check the id. readState() and lock() call validId() first, which keeps a "/" in a
// client's id from reaching a path.
std::string Store::dataPath(std::string_view id) const {
    return dir_ + "/" + std::string(kFilePrefix) + std::string(id);
}

std::string Store::statePath(std::string_view id) const {
    return dataPath(id) + std::string(kStateSuffix);
}

// Line-based, every value a number or hexadecimal, so no value can break the
// format whatever a client put into it.
bool Store::writeState(const Upload& upload) const {
    std::ostringstream out;
    // The hash is saved as its running state, not as a digest, so a later process can go on
    // hashing at `offset` without reading the earlier bytes again.
    out << "owner " << toHex(upload.owner) << "\n"
        << "length " << upload.length << "\n"
        << "offset " << upload.offset << "\n"
        << "expires " << upload.expires << "\n"
        << "hash " << toHex(upload.hash.save()) << "\n"
        << "finished " << (upload.finished ? 1 : 0) << "\n"
        << "result " << toHex(upload.result) << "\n";
    for (const auto& [k, v] : upload.metadata)
        out << "meta " << toHex(k) << " " << toHex(v) << "\n";
    // The closing line proves the text is whole; readState() rejects a state without it.
    out << "end\n";
    const std::string text = out.str();
    const std::string target = statePath(upload.id);
    // The temporary file sits in the same directory because rename replaces a file atomically only
    // within one file system. The random part keeps two writers from sharing a name, and its
    // length must stay kTempDigits for parseFileName() to know it.
    const std::string temp = target + std::string(kTempInfix) + randomHex(kTempDigits / 2);
    const Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.fd() < 0) return false;
    // The rename happens only after the full text is written, so on failure the previous state
    // stays in place.
    if (!writeAll(fd.fd(), text) || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Returns the state whether expired or finished; read() and lock() apply those checks. One
// malformed value rejects the whole state rather than yielding a partly filled Upload.
std::optional<Upload> Store::readState(std::string_view id) const {
    if (!validId(id)) return std::nullopt;
    std::ifstream in(statePath(id), std::ios::binary);
    if (!in) return std::nullopt;
    Upload up;
    up.id = std::string(id);
    std::string line;
    bool complete = false;
    bool hashed = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        std::string a;
        std::string b;
        fields >> a >> b;
        if (key == "end") {
            complete = true;
            break;
        }
        if (key == "meta") {
            auto k = unhex(a);
            auto v = unhex(b);
            if (!k || !v) return std::nullopt;
            up.metadata.emplace_back(std::move(*k), std::move(*v));
            continue;
        }
        if (key == "owner" || key == "result" || key == "hash") {
            auto v = unhex(a);
            if (!v) return std::nullopt;
            if (key == "owner") {
                up.owner = std::move(*v);
            } else if (key == "result") {
                up.result = std::move(*v);
            } else {
                auto h = Sha256::restore(*v);
                if (!h) return std::nullopt;
                up.hash = *h;
                hashed = true;
            }
            continue;
        }
        // Every remaining key must carry a number, even one not listed below, which is then
        // ignored.
        const auto n = parseNumber(a);
        if (!n) return std::nullopt;
        if (key == "length") up.length = *n;
        if (key == "offset") up.offset = *n;
        if (key == "expires") up.expires = static_cast<std::time_t>(*n);
        if (key == "finished") up.finished = *n != 0;
    }
    // append() subtracts offset from length unsigned, so an offset past the length must not get
    // through here.
    if (!complete || !hashed || up.offset > up.length) return std::nullopt;
    return up;
}

std::optional<Upload> Store::create(const std::string& owner, std::uint64_t length,
                                    Metadata metadata, std::time_t now, bool& tooMany,
                                    std::string& error) {
    tooMany = false;
    if (limits_.perOwner > 0) {
        std::size_t mine = 0;
        DIR* handle = ::opendir(dir_.c_str());
        if (handle != nullptr) {
            while (const dirent* entry = ::readdir(handle)) {
                const std::string_view name = entry->d_name;
                // Only names as long as a state file's are read, so bytes files and temporary
                // files do not count an upload twice.
                if (name.size() != kFilePrefix.size() + 32 + kStateSuffix.size() ||
                    name.substr(0, kFilePrefix.size()) != kFilePrefix) {
                    continue;
                }
                const auto up = readState(name.substr(kFilePrefix.size(), 32));
                // Finished and expired uploads no longer use up the owner's allowance.
                if (up && !up->finished && up->expires >= now && up->owner == owner) ++mine;
            }
            ::closedir(handle);
        }
        if (mine >= limits_.perOwner) {
            tooMany = true;
            return std::nullopt;
        }
    }
    Upload up;
    up.id = randomHex(16);
    up.owner = owner;
    up.length = length;
    up.expires = now + limits_.expireSeconds;
    up.metadata = std::move(metadata);
    const std::string data = dataPath(up.id);
    // The bytes file comes first, so a state never appears before its bytes. Until the state is
    // written, lock() answers NotFound, and sweep() leaves the new file alone because it is not
    // yet old.
    const Descriptor fd(::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.fd() < 0) {
        error = "open " + data + ": " + std::generic_category().message(errno);
        return std::nullopt;
    }
    if (!writeState(up)) {
        error = "write " + statePath(up.id) + ": " + std::generic_category().message(errno);
        ::unlink(data.c_str());
        return std::nullopt;
    }
    return up;
}

// An upload is still valid in the second it expires. Finished ones are returned too, so their
// result can be looked up.
std::optional<Upload> Store::read(std::string_view id, std::time_t now) const {
    auto up = readState(id);
    if (!up || up->expires < now) return std::nullopt;
    return up;
}

std::unique_ptr<Lease> Store::lock(std::string_view id, std::time_t now, LockResult& result) const {
    // Preset so that the early returns below report NotFound; the other outcomes set it
    // explicitly.
    result = LockResult::NotFound;
    if (!validId(id)) return nullptr;
    const std::string data = dataPath(id);
    Descriptor owned(::open(data.c_str(), O_RDWR | O_CLOEXEC));
    const int fd = owned.fd();
    if (fd < 0) return nullptr;
    // Does not wait: a second writer gets Busy at once while another lease holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
        return nullptr;
    }
    // The lock holder before us may have finished or removed the upload:
    // only the file still at the path, with a live state, is this upload.
    struct stat held {};
    struct stat named {};
    // The file may have been unlinked or renamed between open and flock, which leaves the lock on
    // an inode no longer at this path. Comparing inode and device detects that.
    if (::fstat(fd, &held) != 0 || ::stat(data.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        return nullptr;
    }
    // Read only after the lock is held, so the offset cannot be one that an earlier lease was
    // still moving.
    auto up = readState(id);
    if (!up || up->finished || up->expires < now) return nullptr;
    // With a saved offset of 200, a file of 150 bytes fails below, while one of 300 is cut back to
    // 200 and continues.
    const auto size = static_cast<std::uint64_t>(held.st_size);
    if (size < up->offset) {
        // Bytes the state counts are gone: the upload cannot go on.
        result = LockResult::Failed;
        return nullptr;
    }
    // A writer that stopped between writing and saving left bytes the hash
    // has not seen; they are sent again.
    if (size > up->offset && ::ftruncate(fd, static_cast<off_t>(up->offset)) != 0) {
        result = LockResult::Failed;
        return nullptr;
    }
    result = LockResult::Locked;
    // The lease takes the descriptor, and with it the lock.
    std::unique_ptr<Lease> lease(new Lease(*this, std::move(*up), ::dup(fd)));
    // An flock belongs to the open file description, which dup shares, so the lock lasts until the
    // lease closes its copy.
    if (lease->fd_ < 0) {
        result = LockResult::Failed;
        return nullptr;
    }
    return lease;
}

// Rewrites the state with everything else kept, including the expiry, and works on an expired
// upload too.
bool Store::markFinished(std::string_view id, std::string result) const {
    auto up = readState(id);
    if (!up) return false;
    up->finished = true;
    up->result = std::move(result);
    return writeState(*up);
}

std::size_t Store::sweep(std::time_t now) const {
    std::size_t removed = 0;
    DIR* handle = ::opendir(dir_.c_str());
    if (handle == nullptr) return 0;
    // Names are collected before anything is removed, so the directory does not change under
    // readdir.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, kFilePrefix.size()) == kFilePrefix) names.emplace_back(name);
    }
    ::closedir(handle);
    for (const auto& name : names) {
        const auto file = parseFileName(name);
        if (!file) continue;
        const std::string& id = file->id;
        const std::string path = dir_ + "/" + name;
        struct stat st {};
        // Also skips a state file that went together with its bytes earlier in this loop.
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Age by modification time stands in for the expiry when no state can be read.
        const bool old = st.st_mtime + limits_.expireSeconds < now;
        if (file->role == FileRole::StateBeingWritten) {
            // A state file a writer never got to rename.
            if (old) ::unlink(path.c_str());
            continue;
        }
        if (file->role == FileRole::State) {
            // An expired, unfinished state whose bytes still exist is left for the bytes entry,
            // which removes both under the lock and counts the upload once.
            const auto up = readState(id);
            // An unfinished state without its bytes is what a stop between
            // moving the bytes into place and marking the upload finished
            // (or between removing the bytes and the state) leaves; nobody
            // can continue it.
            if (up && up->expires < now && (up->finished || !exists(dataPath(id)))) {
                ::unlink(path.c_str());
                ++removed;
            } else if (!up && old && !exists(dataPath(id))) {
                ::unlink(path.c_str());
            }
            continue;
        }
        // The bytes of an upload: removed under its lock, so never while a
        // writer (of any instance) holds it.
        const Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.fd() < 0 || ::flock(fd.fd(), LOCK_EX | LOCK_NB) != 0) continue;
        // Read under the lock, since a writer may have extended the expiry just before. Bytes
        // without a readable state go only when old, which spares an upload that create() is still
        // setting up.
        const auto up = readState(id);
        const bool expired = up ? up->expires < now : old;
        if (!expired) continue;
        ::unlink(path.c_str());
        if (up) ::unlink(statePath(id).c_str());
        ++removed;
    }
    return removed;
}

// dataPath_ is built from upload_.id, not from the moved-from parameter; this relies on upload_
// being declared before dataPath_. The lease keeps a reference to the store, which must outlive
// it.
Lease::Lease(const Store& store, Upload upload, int fd)
    : store_(store), upload_(std::move(upload)), dataPath_(store.dataPath(upload_.id)), fd_(fd) {}

Lease::~Lease() {
    // Closing the descriptor is what releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

Lease::AppendResult Lease::append(BodySource& body, std::time_t now,
                                  const std::optional<Sha256::Digest>& expect) {
    AppendResult out;
    // Every append extends the expiry, and the save at the end records it even when no byte
    // arrived.
    upload_.expires = now + store_.limits_.expireSeconds;
    const std::uint64_t start = upload_.offset;
    // The offset and hash from before this body allow a full rollback when a checksum is expected.
    // `piece` hashes this body alone, while upload_.hash covers the upload from its first byte.
    const Sha256 before = upload_.hash;
    Sha256 piece;
    if (::lseek(fd_, static_cast<off_t>(upload_.offset), SEEK_SET) < 0) {
        out.written = false;
        return out;
    }
    const auto buf = std::make_unique<char[]>(kPiece);
    std::uint64_t sinceSave = 0;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = body.read(buf.get(), kPiece, ec);
        if (ec) {
            out.bodyBroken = true;
            break;
        }
        if (n == 0) break;
        std::string_view bytes(buf.get(), n);
        // With length 100 and offset 90, a read of 25 bytes keeps 10 and sets overflow. At offset
        // 100 nothing is kept and any further byte is overflow.
        const std::uint64_t lacking = upload_.length - upload_.offset;
        if (bytes.size() > lacking) {
            bytes = bytes.substr(0, static_cast<std::size_t>(lacking));
            out.overflow = true;
        }
        if (!bytes.empty()) {
            // On failure the offset and hash stay behind whatever part was written; the next
            // lock() cuts those bytes off.
            if (!writeAll(fd_, bytes)) {
                out.written = false;
                break;
            }
            upload_.hash.update(bytes);
            if (expect) piece.update(bytes);
            upload_.offset += bytes.size();
            sinceSave += bytes.size();
        }
        if (out.overflow) break;
        // With a checksum to meet, nothing is saved before it is met.
        if (!expect && sinceSave >= kCheckpoint) {
            if (!save()) {
                out.written = false;
                break;
            }
            sinceSave = 0;
        }
    }
    if (expect && (out.bodyBroken || out.overflow || piece.digest() != *expect)) {
        // A body checked by a checksum counts whole or not at all.
        out.checksumMismatch = !out.bodyBroken && !out.overflow;
        // Offset and hash go back together, since the hash must cover exactly the bytes up to the
        // offset.
        upload_.offset = start;
        upload_.hash = before;
        if (::ftruncate(fd_, static_cast<off_t>(start)) != 0) out.written = false;
    }
    // Runs after failures too, so the bytes that did arrive and the new expiry are recorded.
    if (!save()) out.written = false;
    return out;
}

bool Lease::save() {
    // The sync must come before the state: otherwise a crash could leave an offset beyond the
    // bytes on disk, which lock() answers with Failed.
    if (::fdatasync(fd_) != 0) return false;
    return store_.writeState(upload_);
}

// Writes only the state and syncs nothing, as the bytes belong elsewhere by now. From then on
// lock() refuses the upload, while Store::read() still returns its result.
bool Lease::finish(std::string result) {
    upload_.finished = true;
    upload_.result = std::move(result);
    return store_.writeState(upload_);
}

// Removes the bytes first: a stop in between leaves a state without bytes, which sweep() clears
// once it expires.
void Lease::remove() {
    ::unlink(dataPath_.c_str());
    ::unlink(store_.statePath(upload_.id).c_str());
}

}  // namespace platform::tus
