// The limits and the selection of the routes for many entries: the archive
// settings with their defaults, and which ids a form selects.
#include "catalogue/bulk_selection.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(BulkLimits, ConfiguredValuesAndTheirDefaults) {
    // The default size is 20 << 30, or 21474836480 bytes. Keys match in any case. Zero, negative
    // and out-of-range values fall back to the defaults, and so do "12abc" and " 1", which are not
    // read in part.
    const struct {
        const char* json;
        std::size_t files;
        std::uint64_t bytes;
        int level;
    } cases[] = {
        {"{}", 1000, std::uint64_t{20} << 30U, 0},
        {R"({"archive":{"maxfiles":"5","MaxBytes":"1024","CompressionLevel":"9"}})", 5, 1024, 9},
        {R"({"Archive":{"MaxFiles":"0","MaxBytes":"-1","CompressionLevel":"10"}})", 1000,
         std::uint64_t{20} << 30U, 0},
        {R"({"Archive":{"MaxFiles":"12abc","CompressionLevel":" 1"}})", 1000,
         std::uint64_t{20} << 30U, 0},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.applyJson(c.json);
        const BulkLimits limits = bulkLimits(cfg.Archive);
        EXPECT_EQ(limits.maxFiles, c.files) << c.json;
        EXPECT_EQ(limits.maxBytes, c.bytes) << c.json;
        EXPECT_EQ(limits.level, c.level) << c.json;
    }
}

TEST(BulkSelection, IdsInOrderOnceEach) {
    platform::Form form;
    // Commas, spaces and tabs all separate ids, so "3, 9\t7" holds three; its 7 is dropped because
    // the first field gave it already. The key "ids" is not "id", and ",," holds no id at all.
    form.values = {{"id", "7"},  {"query", "x"}, {"id", "3, 9\t7"},
                   {"ids", "4"}, {"id", ",,"},   {"id", "12"}};
    EXPECT_EQ(selectedIds(form), (std::vector<std::string>{"7", "3", "9", "12"}));
}

}  // namespace
