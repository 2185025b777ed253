// The configuration file reader on arbitrary text. A reading that fails must
// leave every setting at its default, and text that is one well-formed JSON
// document must always be accepted.
#include "config/config.h"
#include "fuzz_input.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

bool sameSettings(const Config& a, const Config& b) {
    return a.Host == b.Host && a.Port == b.Port && a.LogFile == b.LogFile &&
           a.SessionKey == b.SessionKey && a.Db.Host == b.Db.Host && a.Db.Port == b.Db.Port &&
           a.Db.User == b.Db.User && a.Db.Password == b.Db.Password && a.Db.Db == b.Db.Db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Config config;
    const bool applied = config.applyJson(text);
    if (!applied) FUZZ_CHECK(sameSettings(config, Config{}));

    boost::json::parse_options options;
    options.max_depth = 10000;
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec, {}, options);
    if (!ec) FUZZ_CHECK(applied);
    return 0;
}
