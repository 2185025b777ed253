#include "storage/staging.h"

#include "platform/system/descriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "staging-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { fs::remove_all(path_); }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
};

// Another host's tag: our own with its first digit changed.
std::string otherHost() {
    std::string tag = hostTag();
    tag[0] = tag[0] == 'a' ? 'b' : 'a';
    return tag;
}

void plant(const std::string& path, std::time_t mtime) {
    std::ofstream(path) << "staged bytes";
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(StagingNames, OnlyTheNamesUploadsWriteAreStagingNames) {
    const std::string host = hostTag();
    ASSERT_EQ(host.size(), 32U);
    EXPECT_EQ(stagingPrefix(), ".upload-" + host + "-");
    const struct {
        std::string name;
        bool staging;
    } cases[] = {
        {".upload-" + host + "-aZ09xQ", true},
        {".upload-" + otherHost() + "-abcdef", true},
        {".upload-Ab3dE9", true},                    // an older version's spill
        {".upload-0123456789abcdef01234567", true},  // an older version's in-memory staging
        {".upload-" + host + "-abcde", false},
        {".upload-" + host + "-abcdefg", false},
        {".upload-" + host + "-abc-ef", false},
        {".upload-" + host + "_abcdef", false},
        {".upload-" + host.substr(1) + "-abcdef", false},
        {".upload-ABCDEF0123456789ABCDEF0123456789-abcdef", false},
        {".upload-abcd.f", false},
        {".upload-", false},
        {".upload-0123456789abcdef0123456", false},
        {".upload-0123456789ABCDEF01234567", false},
        {"upload-abcdef", false},
        {".uploadXabcdef", false},
        {".tus-0123456789abcdef0123456789abcdef", false},
        {".upload-abcdef/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isStagingName(c.name), c.staging) << c.name;
    }
}

// The sweep removes a leftover only when no live writer can own it: a lock
// this kernel grants proves the writer gone; a lock of a file written
// elsewhere may not reach its writer, so only age counts there; a held lock
// keeps any file, however old; and nothing but staging files is touched.
TEST(StagingSweep, RemovesWhatNoLiveWriterOwnsAndNothingElse) {
    TempDir dir;
    const std::time_t now = std::time(nullptr);
    const std::time_t fresh = now - 5;
    const std::time_t stale = now - kStaleAfter - 60;
    const std::string host = hostTag();
    const std::string other = otherHost();
    const struct {
        std::string name;
        std::time_t mtime;
        bool removed;
    } planted[] = {
        {".upload-" + host + "-dead01", fresh, true},
        {".upload-" + host + "-dead02", stale, true},
        {".upload-" + other + "-young1", fresh, false},
        {".upload-" + other + "-old001", stale, true},
        {".upload-Young1", fresh, false},
        {".upload-Old001", stale, true},
        {".upload-0123456789abcdef01234567", stale, true},
        {".upload-0123456789abcdef0123456", stale, false},
        {".upload-" + host + "-old00", stale, false},
        {".upload-" + host + "-old0000", stale, false},
        {".tus-0123456789abcdef0123456789abcdef", stale, false},
        {".DS_Store", stale, false},
        {"notes.txt", stale, false},
    };
    for (const auto& p : planted) plant(dir.path() + "/" + p.name, p.mtime);

    // Held by live writers: one created as uploads create them, one of
    // another host and old, whose held lock still proves it live.
    std::string live = dir.path() + "/" + stagingPrefix() + "XXXXXX";
    const platform::Descriptor liveFile = platform::createLocked(live);
    ASSERT_GE(liveFile.fd(), 0);
    const std::string heldOld = dir.path() + "/.upload-" + other + "-held01";
    plant(heldOld, stale);
    const platform::Descriptor heldOldFile(::open(heldOld.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(heldOldFile.fd(), LOCK_EX), 0);

    // Named like staging files, but not files: never followed or removed.
    const std::string target = dir.path() + "/target";
    plant(target, stale);
    fs::create_symlink(target, dir.path() + "/.upload-" + host + "-link01");
    fs::create_directory(dir.path() + "/.upload-" + host + "-dir001");

    const auto seen = inspectStaging(dir.path(), now);
    std::size_t abandoned = 0;
    for (const auto& f : seen) {
        if (f.state == StagingState::Abandoned) ++abandoned;
        if (f.name == ".upload-" + other + "-young1") {
            EXPECT_EQ(f.state, StagingState::Waiting);
            EXPECT_EQ(f.size, 12U);
            EXPECT_GE(f.idle, 5);
        }
        if (dir.path() + "/" + f.name == live || dir.path() + "/" + f.name == heldOld) {
            EXPECT_EQ(f.state, StagingState::Writing) << f.name;
        }
    }
    EXPECT_EQ(seen.size(), 9U);
    EXPECT_EQ(abandoned, 5U);
    // Inspecting changes nothing.
    for (const auto& p : planted) EXPECT_TRUE(fs::exists(dir.path() + "/" + p.name)) << p.name;

    EXPECT_EQ(sweepStaging(dir.path(), now), 5U);
    for (const auto& p : planted) {
        EXPECT_EQ(fs::exists(dir.path() + "/" + p.name), !p.removed) << p.name;
    }
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(heldOld));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/.upload-" + host + "-link01"));
    EXPECT_TRUE(fs::is_directory(dir.path() + "/.upload-" + host + "-dir001"));
    // Its writer still holds it and can write on under its name.
    EXPECT_TRUE(platform::writeAll(liveFile.fd(), "more"));
    EXPECT_EQ(sweepStaging(dir.path(), now), 0U);
}

TEST(StagingSweep, AFileLockedAtCreationSurvivesSweepsRacingIt) {
    TempDir dir;
    // Sweeps running while files are created and written: every file a
    // writer got is still its own, under its name, when the writer ends.
    std::atomic<bool> stop{false};
    std::vector<std::thread> sweepers;
    for (int i = 0; i < 2; ++i) {
        sweepers.emplace_back([&] {
            while (!stop) sweepStaging(dir.path(), std::time(nullptr));
        });
    }
    for (int i = 0; i < 3000; ++i) {
        std::string path = dir.path() + "/" + stagingPrefix() + "XXXXXX";
        const platform::Descriptor file = platform::createLocked(path);
        ASSERT_GE(file.fd(), 0);
        ASSERT_TRUE(platform::writeAll(file.fd(), "bytes"));
        struct stat held {};
        struct stat named {};
        ASSERT_EQ(::fstat(file.fd(), &held), 0);
        ASSERT_EQ(::lstat(path.c_str(), &named), 0) << "swept while its writer held it";
        EXPECT_EQ(held.st_ino, named.st_ino);
        ::unlink(path.c_str());
    }
    stop = true;
    for (auto& sweeper : sweepers) sweeper.join();
}

}  // namespace
