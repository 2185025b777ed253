#include "platform/http/tus.h"

#include "platform/codec/crypto.h"
#include "platform/codec/sha256.h"
#include "platform/system/descriptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace tus = platform::tus;
using platform::Sha256;

TEST(TusHeaders, Metadata) {
    struct Case {
        std::string text;
        bool ok;
        tus::Metadata want;
    };
    const Case cases[] = {
        {"", true, {}},
        {"filename aGVsbG8udHh0", true, {{"filename", "hello.txt"}}},
        {"filename aGVsbG8udHh0,empty,title 5qCH6aKY",
         true,
         {{"filename", "hello.txt"}, {"empty", ""}, {"title", "标题"}}},
        {" filename aGVsbG8udHh0 , is_public ",
         true,
         {{"filename", "hello.txt"}, {"is_public", ""}}},
        {"filename not-base64!", false, {}},
        {"filename aGk=,filename aGk=", false, {}},  // a repeated key
        {",", false, {}},
        {"a b,", false, {}},
        {"filename aGVsbG8udHh0-_", false, {}},  // the URL-safe alphabet is not base64
    };
    for (const auto& c : cases) {
        const auto got = tus::parseMetadata(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (got && c.ok) {
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
}

TEST(TusHeaders, NumbersAndChecksums) {
    EXPECT_EQ(tus::parseNumber("0"), 0U);
    EXPECT_EQ(tus::parseNumber("1073741824"), 1073741824U);
    for (const char* bad : {"", "-1", "+1", "1 ", "0x10", "99999999999999999999", "1.5"}) {
        EXPECT_FALSE(tus::parseNumber(bad)) << bad;
    }
    bool unsupported = false;
    // sha256("abc")
    const auto abc =
        tus::parseChecksum("sha256 ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", unsupported);
    ASSERT_TRUE(abc);
    EXPECT_EQ(platform::digestHex(*abc),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(tus::parseChecksum("md5 kAFQmDzST7DWlj99KOF/cg==", unsupported));
    EXPECT_TRUE(unsupported);
    EXPECT_FALSE(tus::parseChecksum("sha256 YWJj", unsupported));  // not 32 bytes
    EXPECT_FALSE(unsupported);
    EXPECT_TRUE(tus::validId("0123456789abcdef0123456789abcdef"));
    for (const char* bad : {"", "../../etc/passwd", "0123456789ABCDEF0123456789abcdef",
                            "0123456789abcdef0123456789abcde"}) {
        EXPECT_FALSE(tus::validId(bad)) << bad;
    }
}

// The store on disk: an upload is found again by a second store over the
// same directory (another instance, or the service after a restart), a
// writer's bytes past the saved offset are dropped, and only what expired is
// swept.
TEST(TusStore, StateOnDiskAndSweep) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tus-store-" + platform::randomHex(6));
    std::filesystem::create_directories(dir);
    tus::Limits limits;
    limits.expireSeconds = 100;
    limits.perOwner = 2;
    tus::Store store(dir.string(), limits);
    bool tooMany = false;
    std::string error;
    const auto a = store.create("ann", 10, {{"filename", "a"}}, 1000, tooMany, error);
    ASSERT_TRUE(a) << error;
    ASSERT_TRUE(store.create("ann", 10, {}, 1000, tooMany, error));
    EXPECT_FALSE(store.create("ann", 10, {}, 1000, tooMany, error));
    EXPECT_TRUE(tooMany);
    EXPECT_TRUE(store.create("bob", 10, {}, 1000, tooMany, error));

    {
        tus::LockResult result{};
        auto lease = store.lock(a->id, 1000, result);
        ASSERT_EQ(result, tus::LockResult::Locked);
        tus::LockResult second{};
        EXPECT_FALSE(tus::Store(dir.string(), limits).lock(a->id, 1000, second));
        EXPECT_EQ(second, tus::LockResult::Busy);
        platform::StringBodySource body("hello");
        const auto appended = lease->append(body, 1010, std::nullopt);
        EXPECT_TRUE(appended.written);
        // Bytes a crashed writer left past the saved offset.
        EXPECT_TRUE(platform::writeAll(lease->fd(), "junk"));
    }
    const tus::Store other(dir.string(), limits);
    const auto seen = other.read(a->id, 1010);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->offset, 5U);
    EXPECT_EQ(seen->owner, "ann");
    EXPECT_EQ(seen->expires, 1110);
    ASSERT_NE(seen->meta("filename"), nullptr);
    {
        tus::LockResult result{};
        auto lease = other.lock(a->id, 1010, result);
        ASSERT_TRUE(lease);
        EXPECT_EQ(std::filesystem::file_size(lease->dataPath()), 5U);
        platform::StringBodySource body("world");
        lease->append(body, 1020, std::nullopt);
        Sha256 want;
        want.update("helloworld");
        EXPECT_EQ(lease->upload().hash.digest(), want.digest());
    }
    // The two untouched uploads expired at 1100; the one written at 1020 lives to 1120.
    EXPECT_EQ(store.sweep(1105), 2U);
    EXPECT_TRUE(store.read(a->id, 1105));
    EXPECT_EQ(store.sweep(1121), 1U);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

// What a stop at an unlucky moment leaves: a state being written and never
// renamed, an unfinished state whose bytes were already moved into place or
// removed. The sweep removes them once expired, and never a name the store
// does not make.
TEST(TusStore, SweepRemovesWhatAStopLeftHalfDone) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tus-left-" + platform::randomHex(6));
    std::filesystem::create_directories(dir);
    tus::Limits limits;
    limits.expireSeconds = 100;
    tus::Store store(dir.string(), limits);
    bool tooMany = false;
    std::string error;
    const auto moved = store.create("ann", 10, {{"filename", "a"}}, 1000, tooMany, error);
    const auto kept = store.create("ann", 10, {{"filename", "b"}}, 1000, tooMany, error);
    ASSERT_TRUE(moved && kept) << error;
    // Bytes moved into place, and the stop came before the state said so.
    std::filesystem::rename(store.dataPath(moved->id), dir / "stored");
    const std::string id(32, 'c');
    const auto path = [&dir](const std::string& name) { return (dir / name).string(); };
    const std::string leftTemp = ".tus-" + id + ".state.tmp-0123456789ab";
    const std::vector<std::string> foreign = {
        ".tus-" + id + ".state.tmp-0123456789a",
        ".tus-" + id + ".state.tmp-0123456789AB",
        ".tus-" + id + ".state.tmp-0123456789abc",
        ".tus-" + id + ".tmp-0123456789ab",
        ".tus-" + id + ".bak",
        ".tus-" + id.substr(1) + ".state",
    };
    for (const auto& name : foreign) std::ofstream(path(name)) << "x";
    std::ofstream(path(leftTemp)) << "owner";
    // Written long ago, as anything a stop left is by the time it matters.
    const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1000);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::filesystem::last_write_time(entry.path(), longAgo);
    }
    const std::time_t now = std::time(nullptr);

    ASSERT_TRUE(tus::parseFileName(leftTemp));
    EXPECT_EQ(tus::parseFileName(leftTemp)->role, tus::FileRole::StateBeingWritten);
    for (const auto& name : foreign) EXPECT_FALSE(tus::parseFileName(name)) << name;

    // Before the uploads expire, and before the forgotten state write is
    // older than an expiry, everything stays.
    EXPECT_EQ(store.sweep(1050), 0U);
    EXPECT_TRUE(std::filesystem::exists(path(leftTemp)));
    EXPECT_TRUE(std::filesystem::exists(store.statePath(moved->id)));
    EXPECT_EQ(store.sweep(now), 2U);
    EXPECT_FALSE(std::filesystem::exists(path(leftTemp)));
    EXPECT_FALSE(std::filesystem::exists(store.statePath(moved->id)));
    EXPECT_FALSE(std::filesystem::exists(store.statePath(kept->id)));
    EXPECT_TRUE(std::filesystem::exists(dir / "stored"));
    for (const auto& name : foreign) EXPECT_TRUE(std::filesystem::exists(path(name))) << name;
    std::filesystem::remove_all(dir);
}

}  // namespace
