// Request bodies through parseForm, URL-encoded and multipart, with a memory
// allowance small enough that file parts spill to temporary files. Whatever
// the body, a failed form holds nothing, what it holds respects the
// allowances, and once the form is gone no temporary file and no descriptor
// is left behind.
#include "fuzz_input.h"
#include "platform/http/form.h"
#include "platform/http/http.h"
#include "platform/http/multipart.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using platform::Form;
using platform::FormOptions;

// Hands the body out a few bytes at a time and can end it with a read error,
// like a client that disconnects half-way.
class PieceBodySource final : public platform::BodySource {
public:
    PieceBodySource(std::string_view data, std::size_t piece, bool broken)
        : data_(data), piece_(piece), broken_(broken) {}

    std::size_t read(char* buf, std::size_t n, boost::system::error_code& ec) override {
        ec = {};
        if (data_.empty() && broken_) {
            ec = make_error_code(boost::system::errc::connection_reset);
            return 0;
        }
        const std::size_t count = std::min({n, piece_, data_.size()});
        std::copy_n(data_.data(), count, buf);
        data_.remove_prefix(count);
        return count;
    }

private:
    std::string_view data_;
    std::size_t piece_;
    bool broken_;
};

// One directory per process for the spilled parts, removed at exit.
const std::string& spillDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                           "/varnelo-form-fuzz.XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return path;
    }();
    return dir;
}

void removeSpillDir() { ::rmdir(spillDir().c_str()); }

std::size_t entriesIn(const std::string& dir) {
    DIR* handle = ::opendir(dir.c_str());
    FUZZ_CHECK(handle != nullptr);
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    ::closedir(handle);
    return count;
}

// Descriptors of this process open on a file in `dir`; the fuzzer's own come
// and go, so only these say whether the form leaked one.
std::size_t descriptorsInto(const std::string& dir) {
    DIR* handle = ::opendir("/proc/self/fd");
    FUZZ_CHECK(handle != nullptr);
    std::size_t count = 0;
    const std::string prefix = dir + "/";
    while (const dirent* entry = ::readdir(handle)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    ::closedir(handle);
    return count;
}

constexpr std::array<std::string_view, 3> kContentTypes = {
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=b",
    "multipart/form-data; boundary=\"----WebKitFormBoundary7MA4YWxkTrZu0gW\"",
};

void checkForm(Form& form, const FormOptions& options, bool declaredMultipart, bool broken,
               std::string_view body) {
    FUZZ_CHECK(form.multipart == declaredMultipart);
    if (!form.multipart) {
        FUZZ_CHECK(form.error == platform::kNotMultipart);
        FUZZ_CHECK(form.files.empty());
        if (broken || body.size() > options.maxUrlEncoded) FUZZ_CHECK(form.values.empty());
        FUZZ_CHECK(form.values.size() <=
                   static_cast<std::size_t>(std::count(body.begin(), body.end(), '&')) + 1);
        return;
    }
    // A broken multipart body can still succeed: reading stops at the close
    // delimiter, before the error.
    if (!form.error.empty()) {
        FUZZ_CHECK(form.values.empty() && form.files.empty());
        FUZZ_CHECK(entriesIn(options.spillDir) == 0);
        return;
    }

    std::size_t inMemory = 0;
    std::size_t onDisk = 0;
    std::size_t text = 0;
    for (const auto& file : form.files) {
        FUZZ_CHECK(!file.fieldName.empty() && !file.fileName.empty());
        if (file.onDisk()) {
            ++onDisk;
            FUZZ_CHECK(file.content.empty());
            FUZZ_CHECK(file.tempPath.rfind(options.spillDir + "/.upload-", 0) == 0);
            struct stat st {};
            FUZZ_CHECK(::stat(file.tempPath.c_str(), &st) == 0);
            FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) == file.size);
            FUZZ_CHECK((st.st_mode & 0777U) == 0600U);
        } else {
            FUZZ_CHECK(file.content.size() == file.size);
            inMemory += file.content.size();
        }
    }
    for (const auto& [name, value] : form.values) {
        FUZZ_CHECK(!name.empty());
        text += name.size() + value.size();
    }
    FUZZ_CHECK(inMemory <= options.maxMemory);
    FUZZ_CHECK(inMemory + text <= options.maxMemory + options.extraTextMemory);
    FUZZ_CHECK(entriesIn(options.spillDir) == onDisk);

    // A caller that takes a spilled file over owns it from then on.
    for (auto& file : form.files) {
        if (!file.onDisk()) continue;
        const std::string path = file.releaseTempPath();
        FUZZ_CHECK(!file.onDisk());
        FUZZ_CHECK(::unlink(path.c_str()) == 0);
        break;
    }
    if (!form.values.empty()) FUZZ_CHECK(form.find(form.values.front().first) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    spillDir();
    std::atexit(removeSpillDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t shape = in.byte();
    const std::uint8_t memory = in.byte();
    // The fourth shape reads its Content-Type from the first line.
    const std::size_t kind = shape & 3U;
    const std::string_view contentType = kind < 3 ? kContentTypes[kind] : in.line();
    const std::string_view body = in.rest();
    const std::size_t piece = (shape >> 2U) & 31U;  // 0: the whole body at once
    const bool broken = (shape & 0x80U) != 0;

    FormOptions options;
    options.maxMemory = memory;
    options.extraTextMemory = 256;
    options.maxUrlEncoded = 512;
    options.spillDir = spillDir();

    platform::StringBodySource whole{std::string(body)};
    PieceBodySource pieces(body, piece == 0 ? body.size() + 1 : piece, broken);
    platform::Request request;
    request.method = "POST";
    request.headers.set(platform::http::field::content_type, contentType);
    request.body = piece == 0 && !broken ? static_cast<platform::BodySource*>(&whole) : &pieces;

    const auto media = platform::multipart::parseMediaType(contentType);
    const bool declaredMultipart = media && media->type == "multipart/form-data";
    {
        Form form = platform::parseForm(request, options);
        // Each spilled file keeps the one descriptor that holds its lock
        // against the staging sweep, and no other.
        std::size_t spilled = 0;
        for (const auto& file : form.files) spilled += file.onDisk() ? 1 : 0;
        FUZZ_CHECK(descriptorsInto(options.spillDir) == spilled);
        checkForm(form, options, declaredMultipart, broken, body);
    }
    FUZZ_CHECK(descriptorsInto(options.spillDir) == 0);
    FUZZ_CHECK(entriesIn(options.spillDir) == 0);
    return 0;
}
