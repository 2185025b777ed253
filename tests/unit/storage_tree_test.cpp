#include "storage/storage_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(StorageTest, ScriptsNameTheSameStorageRoot) {
    std::ifstream lib(VARNELO_SOURCE_DIR "/scripts/lib/storage.sh");
    ASSERT_TRUE(lib);
    std::ostringstream text;
    text << lib.rdbuf();
    EXPECT_NE(text.str().find("\nVARNELO_STORAGE_DIR=" + std::string(StorageDir) + "\n"),
              std::string::npos);
}

TEST(StorageTest, InsideStorageRoot) {
    const std::string root = "./" + std::string(StorageDir);
    const struct {
        std::string path;
        bool inside;
    } cases[] = {
        {root + "/y/n", true},
        {root + "/n", true},
        {root, false},
        {root + "/", false},
        {root + "/y/", false},
        {root + "//n", false},
        {root + "/./n", false},
        {root + "/../n", false},
        {root + "/y/..", false},
        {root + "x/n", false},
        {std::string(StorageDir) + "/y/n", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(insideStorageRoot(c.path), c.inside) << c.path;
}

TEST(StorageTest, DownloadLinkMatchesTheStoredPath) {
    const std::string year(32, 'a');
    const std::string name(32, 'b');
    const std::string link = downloadLink(year, name);
    EXPECT_EQ(link, "/" + std::string(DownloadPrefix) + "/" + year + "/" + name);
    EXPECT_EQ(link.size(), 99u);
}

}  // namespace
