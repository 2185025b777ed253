#include "platform/http/file_server.h"

#include "platform/codec/crypto.h"
#include "platform/codec/http_date.h"
#include "platform/codec/mime.h"
#include "platform/http/http_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

void setContentLength(Response& response) {
    response.headers.set(http::field::content_length, std::to_string(response.bodySize()));
}

// The server's own answers are plain text, and nosniff stops a browser from
// reading them as the type the caller meant the file to have. Headers the
// caller set (a Content-Disposition) stay.
void serveError(Response& response, unsigned status, std::string_view text) {
    response.text(status, kTextType, std::string(text));
    response.headers.set("X-Content-Type-Options", "nosniff");
    setContentLength(response);
}

void serveOpenError(Response& response, int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            serveError(response, 404, "404 page not found\n");
            return;
        case EACCES:
        case EPERM:
            serveError(response, 403, "403 Forbidden\n");
            return;
        default:
            serveError(response, 500, "500 Internal Server Error\n");
            return;
    }
}

void answerWithoutBody(Response& response, unsigned status) {
    response.setStatus(status);
    response.body.clear();
    response.pieces.clear();
}

// Reads up to kSniffLength bytes from the start; short reads are retried so
// that the verdict does not depend on how the kernel splits them.
bool readHead(int fd, std::string& out) {
    out.resize(kSniffLength);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return true;
}

BodyPiece slice(const std::shared_ptr<FileHandle>& file, const ByteRange& range) {
    BodyPiece piece;
    piece.file = file;
    piece.offset = static_cast<off_t>(range.start);
    piece.length = static_cast<std::size_t>(range.length);
    return piece;
}

BodyPiece literal(std::string data) {
    BodyPiece piece;
    piece.data = std::move(data);
    return piece;
}

}  // namespace

void serveFile(const Request& request, Response& response, const std::string& path) {
    // A directory's index is only ever served under the directory's own URL.
    constexpr std::string_view kIndex = "/index.html";
    if (request.path.size() >= kIndex.size() &&
        request.path.compare(request.path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
        std::string location = "./";
        if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
        answerWithoutBody(response, 301);
        response.headers.set(http::field::location, location);
        setContentLength(response);
        return;
    }

    // O_NONBLOCK keeps a FIFO in the tree from stalling the open until a
    // writer appears. Only regular files are served, and for them the flag
    // changes nothing (reads and sendfile never wait on a regular file), so
    // it stays set.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        serveOpenError(response, errno);
        return;
    }
    const auto file = std::make_shared<FileHandle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        serveOpenError(response, errno);
        return;
    }
    // No directory listings; devices and pipes have no size to range over.
    if (!S_ISREG(st.st_mode)) {
        serveError(response, 404, "404 page not found\n");
        return;
    }

    // A zero time is what file systems report when they keep none; it is no
    // validator, so it is neither sent nor compared.
    std::optional<std::time_t> modified;
    if (st.st_mtim.tv_sec != 0) {
        modified = st.st_mtim.tv_sec;
        response.headers.set(http::field::last_modified, formatHttpDate(*modified));
    }

    switch (evaluatePreconditions(request.headers, request.method, modified)) {
        case Precondition::Failed:
            answerWithoutBody(response, 412);
            setContentLength(response);
            return;
        case Precondition::NotModified:
            answerWithoutBody(response, 304);
            response.headers.erase(http::field::content_type);
            response.headers.erase(http::field::content_length);
            response.headers.erase(http::field::content_encoding);
            return;
        case Precondition::Proceed:
            break;
    }

    std::string contentType;
    if (const auto preset = response.headers.find(http::field::content_type);
        preset != response.headers.end()) {
        contentType = std::string(preset->value());
    } else {
        contentType = typeByExtension(path);
        if (contentType.empty()) {
            std::string head;
            if (!readHead(fd, head)) {
                serveError(response, 500, "500 Internal Server Error\n");
                return;
            }
            contentType = std::string(sniffContentType(head));
        }
        response.headers.set(http::field::content_type, contentType);
    }

    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::vector<ByteRange> ranges;
    // Range handling is defined for GET alone; HEAD describes the whole file.
    const auto rangeHeader = request.headers.find(http::field::range);
    if (request.method == "GET" && rangeHeader != request.headers.end() &&
        ifRangeAllows(request.headers, modified)) {
        RangeSet set = parseRange(rangeHeader->value(), size);
        switch (set.outcome) {
            case RangeOutcome::Invalid:
                serveError(response, 416, "invalid range\n");
                return;
            case RangeOutcome::NoOverlap:
                response.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
                serveError(response, 416, "invalid range: failed to overlap\n");
                return;
            case RangeOutcome::Ignore:
                break;
            case RangeOutcome::Ok:
                ranges = std::move(set.ranges);
                break;
        }
    }

    response.body.clear();
    response.pieces.clear();
    if (ranges.empty()) {
        response.setStatus(200);
        if (size > 0) response.pieces.push_back(slice(file, {0, size}));
    } else if (ranges.size() == 1) {
        response.setStatus(206);
        response.headers.set(http::field::content_range, contentRange(ranges.front(), size));
        response.pieces.push_back(slice(file, ranges.front()));
    } else {
        response.setStatus(206);
        const std::string boundary = randomHex(30);
        response.headers.set(http::field::content_type,
                             "multipart/byteranges; boundary=" + boundary);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            std::string head = i == 0 ? "--" : "\r\n--";
            head += boundary;
            head += "\r\nContent-Range: " + contentRange(ranges[i], size);
            head += "\r\nContent-Type: " + contentType + "\r\n\r\n";
            response.pieces.push_back(literal(std::move(head)));
            response.pieces.push_back(slice(file, ranges[i]));
        }
        response.pieces.push_back(literal("\r\n--" + boundary + "--\r\n"));
    }
    response.headers.set(http::field::accept_ranges, "bytes");
    setContentLength(response);
}

}  // namespace platform
