// The header values of resumable uploads: Upload-Metadata, Upload-Checksum,
// the offsets and lengths, and upload ids. Whatever a client sends, parsing
// must not crash; metadata that parses must come out the same when written
// back, and a number that parses must print as the text it came from.
#include "fuzz_input.h"
#include "platform/codec/sha256.h"
#include "platform/http/tus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tus = platform::tus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto metadata = tus::parseMetadata(text)) {
        std::string written;
        for (const auto& [key, value] : *metadata) {
            if (!written.empty()) written += ',';
            written += key;
            if (!value.empty()) written += ' ' + platform::base64Encode(value);
        }
        const auto again = tus::parseMetadata(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->size() == metadata->size());
        for (std::size_t i = 0; i < again->size(); ++i) {
            FUZZ_CHECK((*again)[i].first == (*metadata)[i].first);
            FUZZ_CHECK((*again)[i].second == (*metadata)[i].second);
        }
    }
    bool unsupported = false;
    if (const auto digest = tus::parseChecksum(text, unsupported)) {
        FUZZ_CHECK(!unsupported);
        FUZZ_CHECK(platform::digestFromHex(platform::digestHex(*digest)) == digest);
    }
    if (const auto number = tus::parseNumber(text)) {
        FUZZ_CHECK(std::to_string(*number) == text || text.front() == '0');
    }
    if (tus::validId(text)) FUZZ_CHECK(text.size() == 32);
    return 0;
}
