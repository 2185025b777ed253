/*
 * Checks the text rules that tie a stored file's path to its download link, and that the shell
 * scripts name the same root as the C++ code. A path is "./", StorageDir and its segments; a link
 * is "/", DownloadPrefix and the same two segments. The tables pin which spellings convert in each
 * direction. They work on strings alone: the one file opened here is the script.
 */
#include "storage/storage_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

TEST(StorageTest, ScriptsNameTheSameStorageRoot) {
    std::ifstream lib(VARNELO_SOURCE_DIR "/scripts/lib/storage.sh");
    ASSERT_TRUE(lib);
    std::ostringstream text;
    text << lib.rdbuf();
    // The newlines on both sides make this a whole-line match: quotes, an `export` or a trailing
    // comment on the assignment would fail it.
    EXPECT_NE(text.str().find("\nVARNELO_STORAGE_DIR=" + std::string(StorageDir) + "\n"),
              std::string::npos);
}

// A path with one segment, root + "/n", counts as inside, although linkOfStoredPath() gives it no
// link, since a link needs exactly two.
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
    // Three slashes and two segments of 32 make 67, so 99 holds only while DownloadPrefix is 32
    // characters long.
    EXPECT_EQ(link.size(), 99u);
}

TEST(StorageTest, StoredPathOfLink) {
    const std::string root = "./" + std::string(StorageDir);
    const std::string prefix = "/" + std::string(DownloadPrefix) + "/";
    const struct {
        std::string link;
        std::optional<std::string> stored;
    } cases[] = {
        {prefix + "y/n", root + "/y/n"},
        {prefix + "y/n.v2", root + "/y/n.v2"},
        {prefix + "y/n/z", std::nullopt},
        {prefix + "y", std::nullopt},
        {prefix + "/n", std::nullopt},
        {prefix + "y/", std::nullopt},
        {prefix + "../n", std::nullopt},
        {prefix + "y/..", std::nullopt},
        {prefix, std::nullopt},
        {"/" + std::string(DownloadPrefix) + "y/n", std::nullopt},
        {std::string(DownloadPrefix) + "/y/n", std::nullopt},
        {"/" + std::string(StorageDir) + "/y/n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storedPathOfLink(c.link), c.stored) << c.link;
        // linkSegments() has to accept exactly the links that have a stored path, or the two would
        // disagree on what a link is.
        EXPECT_EQ(linkSegments(c.link).has_value(), c.stored.has_value()) << c.link;
    }
}

TEST(StorageTest, LinkOfStoredPath) {
    const std::string root = "./" + std::string(StorageDir);
    const std::string prefix = "/" + std::string(DownloadPrefix) + "/";
    const struct {
        std::string path;
        std::string link;
    } cases[] = {
        {root + "/y/n", prefix + "y/n"},
        {root + "/n", ""},
        {root + "/y/n/z", ""},
        {root + "/y/../n", ""},
        {root + "//n", ""},
        {root + "x/y/n", ""},
        {std::string(StorageDir) + "/y/n", ""},
        {"/srv/y/n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // An empty string means no link here, whereas storedPathOfLink() says so with nullopt.
        EXPECT_EQ(linkOfStoredPath(c.path), c.link) << c.path;
        // Every link made from a stored path leads back to that path.
        if (!c.link.empty()) {
            EXPECT_EQ(storedPathOfLink(c.link), c.path) << c.path;
        }
    }
}

}  // namespace
