#include "zip_stream.h"

#include "platform/descriptor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// One read of a file: big enough that the per-call cost of libarchive and of
// the socket is small against the copy, small against the memory budget.
constexpr std::size_t kReadSize = 256U << 10U;

std::string fold(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string numbered(const std::string& name, unsigned n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    const auto slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = name.rfind('.');
    // A dot that starts the last component (".profile") is no extension.
    if (dot == std::string::npos || dot <= base) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

struct ArchiveFree {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// libarchive's output callback: every byte goes to the answer's stream.
struct Sink {
    platform::BodyWriter* out;
    bool failed = false;
};

la_ssize_t writeToSink(archive* /*a*/, void* client, const void* buffer, size_t length) {
    auto* sink = static_cast<Sink*>(client);
    if (sink->failed) return -1;
    if (!sink->out->write({static_cast<const char*>(buffer), length})) {
        sink->failed = true;
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

EntryPtr fileEntry(const std::string& name, std::int64_t size, const struct timespec& mtime) {
    EntryPtr entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // A known size lets the writer decide on ZIP64 per entry, before its bytes.
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_mtime(entry.get(), mtime.tv_sec, mtime.tv_nsec);
    return entry;
}

std::string openError(int err) {
    if (err == ENOENT || err == ENOTDIR) return "文件不存在";
    return std::string("无法读取: ") + std::strerror(err);
}

// Copies one file's `size` bytes into the current entry; false when the
// stream failed or the file ended early.
bool copyFile(archive* a, int fd, std::int64_t size, std::vector<char>& buffer) {
    std::int64_t offset = 0;
    while (offset < size) {
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(size - offset, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(n)) != n) return false;
        offset += n;
    }
    return true;
}

}  // namespace

std::string zipEntryName(std::string_view uploaded) {
    std::string name(uploaded);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        name.erase(0, 2);
    }
    std::string out;
    std::string_view rest = name;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == "." || part == "..") continue;
        if (!out.empty()) out += '/';
        out.append(part);
    }
    return out.empty() ? "unnamed" : out;
}

std::string ZipNames::claim(const std::string& name) {
    if (taken_.insert(fold(name)).second) return name;
    for (unsigned n = 2;; ++n) {
        std::string candidate = numbered(name, n);
        if (taken_.insert(fold(candidate)).second) return candidate;
    }
}

bool streamZip(ZipPlan& plan, platform::BodyWriter& out) {
    ArchivePtr a(archive_write_new());
    if (!a) return false;
    Sink sink{&out, false};
    const std::string options = plan.level > 0 ? "zip:compression=deflate,zip:compression-level=" +
                                                     std::to_string(plan.level)
                                               : std::string("zip:compression=store");
    // Names are handed over as UTF-8 and written as UTF-8, with the flag
    // that tells readers so (ZIP's default would be CP437).
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), options.c_str()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        // Unblocked, unpadded: each write goes to the stream as it comes and
        // nothing follows the end record.
        archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(a.get(), &sink, nullptr, writeToSink, nullptr, nullptr) != ARCHIVE_OK) {
        return false;
    }
    // On any failure the archive is abandoned without its closing records,
    // which would only be written into a stream that is gone or lying.
    const auto abandon = [&a] {
        archive_write_fail(a.get());
        return false;
    };

    std::vector<char> buffer(kReadSize);
    for (const ZipFile& file : plan.files) {
        platform::Descriptor fd(
            ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (fd.fd() < 0) {
            plan.skipped.push_back(file.name + "\t" + openError(errno));
            continue;
        }
        if (::fstat(fd.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
            plan.skipped.push_back(file.name + "\t" + openError(ENOENT));
            continue;
        }
        const EntryPtr entry = fileEntry(file.name, st.st_size, st.st_mtim);
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return abandon();
        if (!copyFile(a.get(), fd.fd(), st.st_size, buffer)) return abandon();
        if (archive_write_finish_entry(a.get()) != ARCHIVE_OK) return abandon();
    }
    if (!plan.skipped.empty()) {
        std::string text = "以下文件没有放入压缩包 (not included):\n";
        for (const auto& line : plan.skipped) text += line + "\n";
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const EntryPtr entry =
            fileEntry(plan.listName, static_cast<std::int64_t>(text.size()), now);
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
            archive_write_data(a.get(), text.data(), text.size()) !=
                static_cast<la_ssize_t>(text.size()) ||
            archive_write_finish_entry(a.get()) != ARCHIVE_OK) {
            return abandon();
        }
    }
    return archive_write_close(a.get()) == ARCHIVE_OK && !sink.failed;
}
