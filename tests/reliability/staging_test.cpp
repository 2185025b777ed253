// Staging files of plain uploads: what a service killed mid-body, a client
// that goes away mid-body and a second instance on the same storage root
// leave behind, and what `varnelo verify` says about the storage root.
#include "storage/staging.h"

#include "platform/codec/crypto.h"
#include "platform/system/descriptor.h"
#include "reliability/reliability_support.h"
#include "storage/commit_intent.h"
#include "storage/storage_tree.h"
#include "support/api.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
using testing_support::ServiceProcess;
namespace fs = std::filesystem;

// This kernel's boot id as staging names carry it, read here on its own.
std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

// What `varnelo verify` printed in the working directory `dir`, and its exit
// status.
struct Verified {
    int status = -1;
    std::vector<std::string> lines;  // without the closing summary line
    std::string summary;
    std::string all;
};

Verified verify(const fs::path& dir) {
    Verified out;
    const std::string command =
        "cd '" + dir.string() + "' && '" + VARNELO_BINARY + "' verify --rate 0 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.all.append(buf, n);
    const int rc = ::pclose(pipe);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::istringstream lines(out.all);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("verify: ", 0) == 0) {
            out.summary = line;
        } else {
            out.lines.push_back(line);
        }
    }
    return out;
}

std::string linkFor(const std::string& name) {
    return std::string("/") + testing_support::kDownloadPrefix + "/" +
           testing_support::currentYearHash() + "/" + platform::md5Hex(name);
}

std::string messageOf(const Answer& answer) {
    const auto json = jsonOf(answer);
    if (!answer.complete || !json) return "<status " + std::to_string(answer.status) + ">";
    return textOf(*json, "message");
}

// An upload whose request goes out piece by piece, so that a test can act
// while its body is still arriving: kill the service, drop the connection,
// start another instance.
class StreamedUpload {
public:
    StreamedUpload(unsigned short port, const std::string& cookie, const std::string& name,
                   std::string content)
        : request_(uploadRequest(cookie, name, content)) {
        fd_ = testing_support::connectLoopback(port);
    }
    StreamedUpload(const StreamedUpload&) = delete;
    StreamedUpload& operator=(const StreamedUpload&) = delete;
    ~StreamedUpload() { drop(false); }

    // The next `bytes` of the request.
    bool send(std::size_t bytes) {
        bytes = std::min(bytes, request_.size() - sent_);
        while (fd_ >= 0 && bytes > 0) {
            const ssize_t n = ::send(fd_, request_.data() + sent_, bytes, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent_ += static_cast<std::size_t>(n);
            bytes -= static_cast<std::size_t>(n);
        }
        return fd_ >= 0;
    }

    // Sends the rest and reads the answer (the request says Connection: close).
    Answer finish() {
        Answer answer;
        if (!send(request_.size())) return answer;
        std::string raw;
        char buf[65536];
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 60000) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = raw.find("\r\n\r\n");
        if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
        answer.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
        answer.head = raw.substr(0, end + 2);
        answer.body = raw.substr(end + 4);
        answer.complete = true;
        return answer;
    }

    // Goes away: closed, or reset as by a crash of the client.
    void drop(bool reset) {
        if (fd_ < 0) return;
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd_);
        fd_ = -1;
    }

private:
    std::string request_;
    std::size_t sent_ = 0;
    int fd_ = -1;
};

// Staging files under `root` with their sizes, for the conditions below.
std::uintmax_t stagedBytes(const fs::path& root) {
    std::uintmax_t total = 0;
    for (const auto& name : stagingFiles(root)) {
        std::error_code ec;
        const auto size = fs::file_size(root / name, ec);
        if (!ec) total += size;
    }
    return total;
}

class StagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no database";
        std::string error;
        ASSERT_TRUE(own_.start(error)) << error;
        root_ = own_.service().storageRoot();
    }

    ServiceProcess& service() { return own_.service(); }
    unsigned short port() { return own_.port(); }
    const std::string& admin() { return own_.adminCookie(); }

    CatalogueService own_;
    fs::path root_;
};

// The fault: a service killed while upload bodies stream in left their
// staging files in the storage root for good, and verify did not see them.
// Now verify reports them until the next start, whose sweep removes them.
TEST_F(StagingTest, UploadsKilledMidBodyLeaveNothingOnceTheServiceIsBack) {
    constexpr std::size_t kSize = 24U << 20U;
    constexpr std::size_t kSent = 6U << 20U;
    const std::string dead = bootId();
    ASSERT_EQ(dead.size(), 32U);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        const pid_t pid = servicePid(service());
        ASSERT_GT(pid, 0);
        std::vector<std::unique_ptr<StreamedUpload>> uploads;
        for (int i = 0; i < 2; ++i) {
            uploads.push_back(std::make_unique<StreamedUpload>(
                port(), admin(), "killed-" + std::to_string(round) + "-" + std::to_string(i),
                patternBytes(static_cast<std::uint64_t>(round * 10 + i), kSize)));
            ASSERT_TRUE(uploads.back()->send(kSent));
        }
        // Past what a part keeps in memory, so both are on disk.
        ASSERT_TRUE(waitUntil([&] {
            return stagingFiles(root_).size() == 2 && stagedBytes(root_) >= 2 * (2U << 20U);
        })) << "no staging files to kill the service over";
        const std::vector<std::string> left = stagingFiles(root_);
        for (const auto& name : left) {
            EXPECT_EQ(name.rfind(".upload-" + dead + "-", 0), 0U) << name;
        }

        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_EQ(service().waitExit(std::chrono::seconds(10)), 128 + SIGKILL);
        uploads.clear();
        // What the kill left is there, and verify says so.
        ASSERT_EQ(stagingFiles(root_), left);
        const Verified before = verify(service().dir());
        EXPECT_EQ(before.status, 1) << before.all;
        for (const auto& name : left) {
            EXPECT_EQ(std::count_if(before.lines.begin(), before.lines.end(),
                                    [&](const std::string& line) {
                                        return line.rfind("stale     ", 0) == 0 &&
                                               line.find(name) != std::string::npos;
                                    }),
                      1)
                << before.all;
        }

        ASSERT_TRUE(service().start()) << service().readStderr();
        EXPECT_TRUE(
            waitUntil([&] { return stagingFiles(root_).empty(); }, std::chrono::seconds(20)))
            << "still there after the restart";
        const Verified after = verify(service().dir());
        EXPECT_EQ(after.status, 0) << after.all;
        EXPECT_EQ(after.lines, std::vector<std::string>{}) << after.all;
    }
    // Still storing whole uploads, and nothing in the root but what they stored.
    const std::string content = patternBytes(99, 3U << 20U);
    EXPECT_EQ(messageOf(ask(port(), uploadRequest(admin(), "after-kills.bin", content))),
              "上传成功");
    EXPECT_EQ(
        ask(port(), requestBytes("GET", linkFor("after-kills.bin"), {{"Cookie", admin()}}, ""))
            .body,
        content);
    EXPECT_EQ(treeOf(root_), (std::vector<std::string>{testing_support::currentYearHash(),
                                                       testing_support::currentYearHash() + "/" +
                                                           platform::md5Hex("after-kills.bin")}));
    const Verified last = verify(service().dir());
    EXPECT_EQ(last.status, 0) << last.all;
    EXPECT_EQ(last.lines, std::vector<std::string>{}) << last.all;
}

// A client that goes away mid-body takes its staging file with it at once:
// the request's own clean-up removes it, not a sweep (the next one is ten
// minutes away, and says so on standard error when it removes anything).
TEST_F(StagingTest, AClientGoneMidBodyLeavesNothing) {
    const pid_t pid = servicePid(service());
    ASSERT_GT(pid, 0);
    const struct {
        const char* label;
        bool reset;
    } cases[] = {{"closed", false}, {"reset", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StreamedUpload upload(port(), admin(), std::string("dropped-") + c.label,
                              patternBytes(7, 16U << 20U));
        ASSERT_TRUE(upload.send(5U << 20U));
        ASSERT_TRUE(waitUntil([&] {
            return stagedBytes(root_) >= (3U << 20U) && !openStagingFiles(pid).empty();
        })) << "nothing staged yet";
        upload.drop(c.reset);
        EXPECT_TRUE(
            waitUntil([&] { return stagingFiles(root_).empty() && openStagingFiles(pid).empty(); },
                      std::chrono::seconds(10)));
        EXPECT_EQ(stagingFiles(root_), std::vector<std::string>{});
        EXPECT_EQ(openStagingFiles(pid), std::vector<std::string>{});
    }
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(service().readStderr().find("staging sweep"), std::string::npos)
        << service().readStderr();
    const Verified verified = verify(service().dir());
    EXPECT_EQ(verified.status, 0) << verified.all;
    EXPECT_EQ(verified.lines, std::vector<std::string>{}) << verified.all;
}

// Two instances on one storage root: the second one's sweeps (at its start
// and then every second) remove a dead writer's leftover but never the
// staging file of an upload the first one is receiving, however long that
// takes; the upload then completes whole, seen from both instances.
TEST_F(StagingTest, ASecondInstanceOnTheSameRootLeavesALiveUploadAlone) {
    const std::string name = "shared-root.bin";
    const std::string content = patternBytes(11, 12U << 20U);
    StreamedUpload upload(port(), admin(), name, content);
    ASSERT_TRUE(upload.send(4U << 20U));
    ASSERT_TRUE(waitUntil([&] { return stagingFiles(root_).size() == 1; }));
    const std::string live = stagingFiles(root_).front();
    // A file a killed writer on this host left: the second instance's sweep
    // is seen to run when it goes.
    const fs::path leftover = root_ / (".upload-" + bootId() + "-dead01");
    std::ofstream(leftover) << "left by a killed writer";

    // Expiring resumable uploads after 4 s makes the sweep run every second.
    std::string config = own_.catalogue().serviceConfig();
    config.insert(config.rfind('}'), R"(,"Tus":{"ExpireSeconds":"4"})");
    ServiceProcess::Options options;
    options.config = config;
    options.storageRoot = false;
    ServiceProcess second(options);
    fs::create_directory_symlink(root_, second.storageRoot());
    ASSERT_TRUE(second.start()) << second.readStdout() << second.readStderr();
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(leftover); }, std::chrono::seconds(10)));

    // Several sweeps pass while the body still trickles in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(upload.send(256U << 10U));
        ASSERT_TRUE(fs::exists(root_ / live)) << "the live upload's staging file was taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(stagingFiles(root_), std::vector<std::string>{live});
    const Verified during = verify(service().dir());
    EXPECT_EQ(during.status, 0) << during.all;
    ASSERT_EQ(during.lines.size(), 1U) << during.all;
    EXPECT_EQ(during.lines[0].rfind("staging   ", 0), 0U) << during.all;
    EXPECT_NE(during.lines[0].find(live), std::string::npos) << during.all;
    EXPECT_NE(during.lines[0].find("upload in progress"), std::string::npos) << during.all;

    EXPECT_EQ(messageOf(upload.finish()), "上传成功");
    for (const unsigned short at : {port(), second.port()}) {
        EXPECT_EQ(ask(at, requestBytes("GET", linkFor(name), {{"Cookie", admin()}}, "")).body,
                  content)
            << "through port " << at;
    }
    EXPECT_EQ(stagingFiles(root_), std::vector<std::string>{});
    EXPECT_NE(second.readStderr().find("staging sweep: removed 1 "), std::string::npos)
        << second.readStderr();
    EXPECT_EQ(faultReports(second.readStderr()), std::vector<std::string>{});
    const Verified after = verify(service().dir());
    EXPECT_EQ(after.status, 0) << after.all;
    EXPECT_EQ(after.lines, std::vector<std::string>{}) << after.all;
}

// verify lists every stray thing in the storage root, one line each, and is
// quiet on a clean one. Run with the service stopped, so no sweep moves
// anything between the planting and the check.
TEST_F(StagingTest, VerifyReportsEveryStrayFileAndIsQuietOnACleanTree) {
    const std::string content = patternBytes(5, 5000);
    ASSERT_EQ(messageOf(ask(port(), uploadRequest(admin(), "kept.bin", content))), "上传成功");
    service().stop();
    const Verified clean = verify(service().dir());
    EXPECT_EQ(clean.status, 0) << clean.all;
    EXPECT_EQ(clean.lines, std::vector<std::string>{}) << clean.all;
    EXPECT_NE(clean.summary.find("1 entries"), std::string::npos) << clean.all;
    EXPECT_NE(clean.summary.find("; 0 problems"), std::string::npos) << clean.all;

    const std::string host = bootId();
    std::string otherHost = host;
    otherHost[0] = otherHost[0] == 'a' ? 'b' : 'a';
    const std::string year = testing_support::currentYearHash();
    const std::time_t now = std::time(nullptr);
    const std::time_t hoursAgo = now - 2 * 3600;
    const std::time_t daysAgo = now - 3 * 86400;
    const std::string tusId = platform::randomHex(16);
    enum class Kind { File, Directory, Held };
    const struct {
        const char* label;
        std::string name;  // inside the storage root
        Kind kind;
        std::time_t mtime;
        const char* tag;
        const char* says;
        int status;
    } cases[] = {
        {"a dot file", ".DS_Store", Kind::File, now, "stray     ", "not a file the service makes",
         1},
        {"an unknown file", "notes.txt", Kind::File, now, "stray     ", "not where stored files go",
         1},
        {"a file no entry names", year + "/" + platform::md5Hex("nobody.bin"), Kind::File, now,
         "stray     ", "no entry names this file", 1},
        {"a directory not named as a year", "junk", Kind::Directory, now, "stray     ",
         "a directory not named as a year", 1},
        {"a staging file its writer on this host left", ".upload-" + host + "-dead01", Kind::File,
         now, "stale     ", "writer is gone", 1},
        {"a staging file of another host, old", ".upload-" + otherHost + "-old001", Kind::File,
         hoursAgo, "stale     ", "writer is gone", 1},
        {"a staging file of another host, recent", ".upload-" + otherHost + "-new001", Kind::File,
         now, "staging   ", "removed after 3600 s without a write", 0},
        {"an older version's staging file, old", ".upload-Ab12Cd", Kind::File, hoursAgo,
         "stale     ", "writer is gone", 1},
        {"a staging file being written", ".upload-" + host + "-live01", Kind::Held, now,
         "staging   ", "upload in progress", 0},
        {"a staging file held but not written for hours", ".upload-" + host + "-hung01", Kind::Held,
         hoursAgo, "stale     ", "still held by its writer", 1},
        {"a resumable upload's forgotten state write", ".tus-" + tusId + ".state.tmp-0a1b2c3d4e5f",
         Kind::File, daysAgo, "stale     ", "resumable upload", 1},
        {"a resumable upload's bytes, recent", ".tus-" + tusId, Kind::File, now, "staging   ",
         "resumable upload", 0},
        {"a name like a resumable upload's", ".tus-" + tusId + ".bak", Kind::File, now,
         "stray     ", "not a file the service makes", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = root_ / c.name;
        int held = -1;
        if (c.kind == Kind::Directory) {
            fs::create_directory(path);
        } else {
            std::ofstream(path) << "planted";
            if (c.kind == Kind::Held) {
                held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                ASSERT_EQ(::flock(held, LOCK_EX), 0);
            }
        }
        const timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);

        const Verified v = verify(service().dir());
        EXPECT_EQ(v.status, c.status) << v.all;
        ASSERT_EQ(v.lines.size(), 1U) << v.all;
        EXPECT_EQ(v.lines[0].rfind(c.tag, 0), 0U) << v.all;
        EXPECT_NE(v.lines[0].find(c.name), std::string::npos) << v.all;
        EXPECT_NE(v.lines[0].find(c.says), std::string::npos) << v.all;
        EXPECT_TRUE(v.summary.ends_with(c.status == 0 ? "; 0 problems" : "; 1 problem")) << v.all;
        // Looking changed nothing.
        EXPECT_TRUE(fs::exists(path));
        if (held >= 0) ::close(held);
        fs::remove_all(path);
    }
    const Verified again = verify(service().dir());
    EXPECT_EQ(again.status, 0) << again.all;
    EXPECT_EQ(again.lines, std::vector<std::string>{}) << again.all;
}

}  // namespace

namespace {

// A commit's intent as one of the instances on a shared root writes it.
CommitIntent intentFor(const std::string& yearHash, const std::string& nameHash,
                       const std::string& host, const std::string& staged) {
    CommitIntent intent;
    intent.kind = CommitIntent::Kind::Place;
    intent.id = newCommitId();
    intent.host = host;
    intent.target = storageRoot() + "/" + yearHash + "/" + nameHash;
    intent.link = downloadLink(yearHash, nameHash);
    intent.staged = staged;
    intent.sha256 = std::string(64, '0');
    intent.size = 0;
    return intent;
}

}  // namespace

// Commits in flight on a root several instances share: a sweep acts only on
// an intent whose holder is gone (a free lock, written on this kernel), never
// on one a live process holds nor on one another host wrote within the hour
// (its lock may not reach here), nor on the staging files those name.
TEST_F(StagingTest, ASweepActsOnlyOnCommitsWhoseHolderIsGone) {
    const std::string year(32, 'a');
    std::string error;

    // A live commit of this kernel: its staging file and its intent locked.
    std::string livePath = (root_ / (".upload-" + bootId() + "-XXXXXX")).string();
    platform::Descriptor liveStaged = platform::createLocked(livePath);
    ASSERT_GE(liveStaged.fd(), 0);
    const std::string live = fs::path(livePath).filename().string();
    std::optional<TargetLock> liveLock = TargetLock::acquire(
        root_.string(), storageRoot() + "/" + year + "/" + std::string(32, '1'), error);
    ASSERT_TRUE(liveLock) << error;
    ASSERT_TRUE(liveLock->write(intentFor(year, std::string(32, '1'), hostTag(), live), error))
        << error;

    // Another host's, just written; its lock is not held here.
    const std::string other = ".upload-" + std::string(32, 'f') + "-other1";
    std::ofstream(root_ / other) << "another host's bytes";
    {
        auto lock = TargetLock::acquire(
            root_.string(), storageRoot() + "/" + year + "/" + std::string(32, '2'), error);
        ASSERT_TRUE(lock) << error;
        ASSERT_TRUE(
            lock->write(intentFor(year, std::string(32, '2'), std::string(32, 'f'), other), error))
            << error;
    }
    const fs::path otherIntent =
        root_ / *intentNameOf(storageRoot() + "/" + year + "/" + std::string(32, '2'));

    // A dead commit of this kernel that the catalogue never took.
    const std::string dead = ".upload-" + bootId() + "-dead02";
    std::ofstream(root_ / dead) << "a killed upload's bytes";
    {
        auto lock = TargetLock::acquire(
            root_.string(), storageRoot() + "/" + year + "/" + std::string(32, '3'), error);
        ASSERT_TRUE(lock) << error;
        ASSERT_TRUE(lock->write(intentFor(year, std::string(32, '3'), hostTag(), dead), error))
            << error;
    }
    const fs::path deadIntent =
        root_ / *intentNameOf(storageRoot() + "/" + year + "/" + std::string(32, '3'));

    // A second instance on the same root, sweeping every second.
    std::string config = own_.catalogue().serviceConfig();
    config.insert(config.rfind('}'), R"(,"Tus":{"ExpireSeconds":"4"})");
    ServiceProcess::Options options;
    options.config = config;
    options.storageRoot = false;
    ServiceProcess second(options);
    fs::create_directory_symlink(root_, second.storageRoot());
    ASSERT_TRUE(second.start()) << second.readStdout() << second.readStderr();

    EXPECT_TRUE(waitUntil([&] { return !fs::exists(deadIntent) && !fs::exists(root_ / dead); },
                          std::chrono::seconds(10)))
        << second.readStderr();
    // Two more sweeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const fs::path liveIntent =
        root_ / *intentNameOf(storageRoot() + "/" + year + "/" + std::string(32, '1'));
    EXPECT_TRUE(fs::exists(liveIntent));
    EXPECT_TRUE(fs::exists(root_ / live));
    EXPECT_TRUE(fs::exists(otherIntent));
    EXPECT_TRUE(fs::exists(root_ / other));
    const Verified during = verify(service().dir());
    EXPECT_EQ(during.status, 0) << during.all;
    EXPECT_NE(during.all.find("commit    " + storagePath(liveIntent.filename().string())),
              std::string::npos)
        << during.all;
    EXPECT_NE(during.all.find("in progress"), std::string::npos) << during.all;
    EXPECT_NE(during.all.find("by another host or just now"), std::string::npos) << during.all;

    // The live one's process goes without settling: its intent is the next
    // sweep's, and with it the staging file it named.
    liveLock.reset();
    liveStaged.close();
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(liveIntent) && !fs::exists(root_ / live); },
                          std::chrono::seconds(10)))
        << second.readStderr();
    EXPECT_TRUE(fs::exists(otherIntent));
    EXPECT_NE(second.readStderr().find("commit recovery: 0 finished, 1 discarded"),
              std::string::npos)
        << second.readStderr();
    EXPECT_EQ(faultReports(second.readStderr()), std::vector<std::string>{});
}
