// Which answers of a download hand out bytes of the file, and which can
// continue a download already counted.
#include "catalogue/download.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every answer with bytes of the file is a download, wherever its ranges
// start; only ranges can continue one already counted.
TEST(DownloadAnswer, AnyBytesOfTheFileAreADownload) {
    auto file = std::make_shared<platform::FileHandle>();
    struct Case {
        const char* method;
        unsigned status;
        std::vector<std::pair<off_t, std::size_t>> slices;
        bool sends;
        bool continues;
    };
    const std::vector<Case> cases = {
        {"GET", 200, {{0, 100}}, true, false},
        {"GET", 200, {}, true, false},  // an empty file
        {"HEAD", 200, {{0, 100}}, false, false},
        {"GET", 304, {}, false, false},
        {"GET", 412, {}, false, false},
        {"GET", 416, {}, false, false},
        {"GET", 404, {}, false, false},
        {"GET", 206, {{0, 10}}, true, true},
        {"GET", 206, {{10, 10}}, true, true},
        {"GET", 206, {{299, 1}}, true, true},
        {"GET", 206, {{50, 10}, {0, 5}}, true, true},
        {"GET", 206, {{50, 10}, {100, 5}}, true, true},
        {"HEAD", 206, {{10, 10}}, false, true},
    };
    for (const auto& c : cases) {
        platform::Request request;
        request.method = c.method;
        platform::Response response;
        response.setStatus(c.status);
        for (const auto& [offset, length] : c.slices) {
            platform::BodyPiece piece;
            piece.file = file;
            piece.offset = offset;
            piece.length = length;
            response.pieces.push_back(piece);
        }
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        EXPECT_EQ(sendsFileBytes(request, response), c.sends);
        EXPECT_EQ(canContinueDownload(response), c.continues);
    }
}

}  // namespace
