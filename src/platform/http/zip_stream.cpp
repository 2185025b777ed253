#include "platform/http/zip_stream.h"

#include "platform/system/crash_point.h"
#include "platform/system/descriptor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

namespace {

// One read of a file: big enough that the per-call cost of libarchive and of
// the socket is small against the copy, small against the memory budget.
constexpr std::size_t kReadSize = 256U << 10U;

// The longest component a file system takes: 255 bytes on ext4, XFS and
// btrfs; NTFS counts 255 UTF-16 units, which 255 bytes of UTF-8 never pass.
constexpr std::size_t kMaxComponent = 255;
// A longer "extension" is more likely part of the name than a type.
constexpr std::size_t kMaxKeptExtension = 32;

std::string fold(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The length of the well-formed UTF-8 character at the start of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
    const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// Control characters (C0, DEL, C1) and bytes that are no UTF-8 become "_":
// an extractor would write them into a file name as they are, where they
// garble a terminal or a listing, and some refuse them.
std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const std::size_t length = utf8Length(name);
        const auto lead = static_cast<unsigned char>(name[0]);
        const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(name[1]) < 0xA0;
        if (length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F)) || c1) {
            out += '_';
            name.remove_prefix(length == 0 ? 1 : length);
            continue;
        }
        out.append(name.substr(0, length));
        name.remove_prefix(length);
    }
    return out;
}

// The longest start of `text` of at most `limit` bytes that ends on a
// character boundary (`text` is well-formed UTF-8).
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
    return text.substr(0, cut);
}

// `component` with `mark` added before its extension (the part from its last
// dot, unless that dot starts the component or the part is longer than
// `maxExtension` bytes), the rest cut so that the whole stays within
// kMaxComponent bytes.
std::string marked(std::string_view component, std::string_view mark, std::size_t maxExtension) {
    std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || component.size() - dot > maxExtension ||
        component.size() - dot + mark.size() >= kMaxComponent) {
        dot = component.size();
    }
    const std::string_view extension = component.substr(dot);
    std::string out(
        utf8Prefix(component.substr(0, dot), kMaxComponent - mark.size() - extension.size()));
    out += mark;
    out += extension;
    return out;
}

// A component within kMaxComponent bytes. A longer one keeps its start and
// its extension and gets "~" and 8 hex digits of a hash of all of it, so two
// long names that share their first bytes still come out different.
std::string capped(std::string_view component) {
    if (component.size() <= kMaxComponent) return std::string(component);
    // 32-bit FNV-1a: stable across builds and platforms, unlike std::hash.
    std::uint32_t hash = 2166136261U;
    for (const char c : component) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619U;
    }
    char mark[16];
    std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(hash));
    return marked(component, mark, kMaxKeptExtension);
}

// A repeated component: " (2)", " (3)" ... before its extension.
std::string numbered(std::string_view component, unsigned n) {
    return marked(component, " (" + std::to_string(n) + ")", kMaxComponent);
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
    return std::string("无法读取: ") + std::generic_category().message(err);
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
    std::string name = printable(uploaded);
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
        out += capped(part);
    }
    return out.empty() ? "unnamed" : out;
}

std::string ZipNames::claim(const std::string& name) {
    // Folders first, left to right: a folder cannot have the name of a file
    // given before (an extractor could create neither).
    std::string path;
    std::string_view rest = name;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string_view wanted = rest.substr(0, slash);
        std::string folder = path + std::string(wanted);
        for (unsigned n = 2; files_.count(fold(folder)) != 0; ++n) {
            folder = path + numbered(wanted, n);
        }
        path = folder + "/";
        rest.remove_prefix(slash + 1);
    }
    // Then the file: the name of no file and no folder given before.
    std::string file = path + std::string(rest);
    for (unsigned n = 2; files_.count(fold(file)) != 0 || folders_.count(fold(file)) != 0; ++n) {
        file = path + numbered(rest, n);
    }
    const std::string folded = fold(file);
    files_.insert(folded);
    for (auto slash = folded.find('/'); slash != std::string::npos;
         slash = folded.find('/', slash + 1)) {
        folders_.insert(folded.substr(0, slash));
    }
    return file;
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
        platform::crashPoint("mid-archive");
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
