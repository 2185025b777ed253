#pragma once

#include "platform/codec/sha256.h"
#include "platform/http/http.h"
#include "platform/system/descriptor.h"
#include "platform/system/memory_budget.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// How the names of spilled file parts begin, so their owners can tell them
// from finished files in the same directory.
inline constexpr std::string_view kSpillPrefix = ".upload-";

struct FormOptions {
    // File content counted as in memory per request: a file part that fits
    // in what is left of it counts, one that does not goes whole to a
    // temporary file. Never more than this is kept in memory.
    std::size_t maxMemory = 32U << 20U;
    // Room for text fields on top of maxMemory, less the file content counted
    // as in memory. What these two accept is the same with any fileMemory
    // and any budget.
    std::size_t extraTextMemory = 10U << 20U;
    // Bytes of one file part actually kept in memory before the part goes to
    // its temporary file: callers mostly write file content to disk anyway,
    // and what a form holds in memory is multiplied by the requests in flight.
    std::size_t fileMemory = 1U << 20U;
    // Where file parts past the allowance are written, as spillName + "XXXXXX"
    // (mode 0600). Put it on the file system of the final destination so the
    // file can be renamed into place instead of copied.
    std::string spillDir = "/tmp";
    // How the names of those files begin: kSpillPrefix, and after it what a
    // sweep of leftovers in spillDir needs to know of their writer.
    std::string spillName = std::string(kSpillPrefix);
    // Shared with the other requests of the process: file content in memory
    // takes from it or goes to disk at once; text waits for room. Null: none.
    MemoryBudget* memoryBudget = nullptr;
    // The longest one form's text fields wait for room in the budget, in all.
    std::chrono::milliseconds textWait = std::chrono::seconds(5);
    // Limit for URL-encoded bodies.
    std::size_t maxUrlEncoded = 10U << 20U;
    // Hash file content as it arrives (FormFile::sha256), so a caller that
    // keeps the file knows its digest without reading it again.
    bool digestFiles = false;
};

// A file part of a multipart form. Content is either in memory or in a
// temporary file that this object owns and removes.
class FormFile {
public:
    FormFile() = default;
    FormFile(const FormFile&) = delete;
    FormFile& operator=(const FormFile&) = delete;
    FormFile(FormFile&& other) noexcept;
    FormFile& operator=(FormFile&& other) noexcept;
    ~FormFile();

    std::string fieldName;
    std::string fileName;
    http::fields headers;  // the part's own headers
    std::string content;   // when held in memory
    std::string tempPath;  // when spilled to disk; removed by the destructor
    // Open on the temporary file, with an exclusive flock held for as long as
    // it is open: a sweep takes only files whose lock it can have for
    // leftovers. Closed after the file is removed, never before.
    Descriptor tempFile;
    std::uint64_t size = 0;  // bytes of content
    // Why the content is neither in memory nor on disk: its temporary file
    // failed. The part was read all the same; empty when the content is here.
    std::string error;
    // SHA-256 of the content, when the form was read with digestFiles.
    Sha256 sha256;

    bool onDisk() const { return !tempPath.empty(); }
    // Gives up ownership of the temporary file (after it was renamed away);
    // returns its path and leaves tempPath empty.
    std::string releaseTempPath();
};

// The form fields of a request body. Values keep the order of the body; the
// first value of a repeated key is the one that counts.
class Form {
public:
    // Empty when the body was read as a multipart form; otherwise the reason
    // it was not (kNotMultipart also for a URL-encoded body, read all the same).
    std::string error;
    // True when the body was declared as multipart/form-data.
    bool multipart = false;

    // What the values and the files in memory hold of the budget. Declared
    // before them so that it is given back only once they are freed.
    MemoryLease memory;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<FormFile> files;

    // First value of `key`, or the empty text.
    std::string get(std::string_view key) const;
    const std::string* find(std::string_view key) const;
    // First file part named `key` with a non-empty file name.
    FormFile* file(std::string_view key);
};

// Reads the request body as a form by its Content-Type: URL-encoded or
// multipart/form-data; the query string is never looked at. Anything but
// multipart/form-data sets `error` to kNotMultipart, which matters only to
// callers that need a file; a URL-encoded body still yields its values
// (none when it is unreadable or longer than maxUrlEncoded). A multipart body
// that cannot be read leaves no values, no files and no temporary file.
// Reads the body, so call it once per request.
Form parseForm(Request& request, const FormOptions& options);

// Error texts callers compare with.
inline constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";
inline constexpr std::string_view kNoSuchFile = "http: no such file";

}  // namespace platform
