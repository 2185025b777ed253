// `varnelo backup` and `varnelo restore` against the real binary and a
// catalogue of the test's own: a backup taken while uploads keep arriving is
// restored into a fresh database and working directory and serves every
// upload answered before the backup began; a second backup reuses what the
// first stored; restore refuses to overwrite anything and refuses a damaged
// backup; versions and trashed entries keep their bytes through verify, a
// backup and a restore; the database password never reaches a command line
// or outlives the run in a file.
#include "ops/db_client.h"
#include "platform/codec/crypto.h"
#include "platform/codec/sha256.h"
#include "platform/system/descriptor.h"
#include "reliability/reliability_support.h"
#include "support/api.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
using testing_support::ServiceProcess;
namespace fs = std::filesystem;

std::string linkFor(const std::string& name) {
    return std::string("/") + testing_support::kDownloadPrefix + "/" +
           testing_support::currentYearHash() + "/" + platform::md5Hex(name);
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The binary with `args`, run in `workDir` as an operator would, with
// `tmpDir` as its TMPDIR.
Outcome runVarnelo(const fs::path& workDir, const std::vector<std::string>& args,
                   const fs::path& tmpDir) {
    const fs::path out = tmpDir.parent_path() / "run.out";
    const fs::path err = tmpDir.parent_path() / "run.err";
    std::vector<char*> argv{const_cast<char*>(VARNELO_BINARY)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string tmpEnv = "TMPDIR=" + tmpDir.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(workDir.c_str()) != 0) ::_exit(127);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::putenv(const_cast<char*>(tmpEnv.c_str()));
        ::execv(VARNELO_BINARY, argv.data());
        ::_exit(127);
    }
    Outcome run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.out = testing_support::readFile(out);
    run.err = testing_support::readFile(err);
    return run;
}

std::size_t summaryNumber(const std::string& out, const std::string& what) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("([0-9]+) " + what))) return SIZE_MAX;
    return std::stoul(m[1]);
}

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(live_.start(error)) << error;
        scratch_ =
            live_.service().dir().parent_path() / ("backup-test-" + std::to_string(::getpid()));
        fs::remove_all(scratch_);
        fs::create_directories(tmp());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }

    // Where the runs keep their private files; empty after every run.
    fs::path tmp() const { return scratch_ / "tmp"; }
    std::string dbDir() { return live_.catalogue().dir(); }

    bool upload(const std::string& name, const std::string& content) {
        const auto json = jsonOf(
            ask(live_.port(), uploadRequest(live_.adminCookie(), name, content,
                                            {{"title", "it's \"quoted\" \\ (a),(b); " + name},
                                             {"text", "line one\nline two\ttab"}})));
        return json && textOf(*json, "state") == "成功";
    }

    Outcome backup(const fs::path& dir, bool copy = false) {
        std::vector<std::string> args{"backup"};
        if (copy) args.emplace_back("--copy");
        args.push_back(dir.string());
        return runVarnelo(live_.service().dir(), args, tmp());
    }

    // An empty catalogue database on the test's server, for the service's
    // account.
    std::string freshDatabase(const std::string& name) {
        EXPECT_TRUE(testing_support::runSql(
            dbDir(), "CREATE DATABASE `" + name + "`; GRANT ALL ON `" + name +
                         "`.* TO 'varnelo'@'127.0.0.1'; GRANT ALL ON `" + name +
                         "`.* TO 'varnelo'@'localhost';"));
        return name;
    }

    // A working directory whose configuration names `database`, with no
    // storage root yet.
    std::unique_ptr<ServiceProcess> workingDirectory(const std::string& database) {
        const DbConfig db = live_.catalogue().database().config();
        ServiceProcess::Options options;
        options.storageRoot = false;
        options.config = std::string(R"({"Host":"127.0.0.1","Port":"{port}","SessionKey":")") +
                         testing_support::kTestSessionKey +
                         R"(","Db":{"Host":"127.0.0.1","Port":")" + db.Port + R"(","User":")" +
                         db.User + R"(","Password":")" + db.Password + R"(","Db":")" + database +
                         R"("},"OpsAddress":""})";
        return std::make_unique<ServiceProcess>(options);
    }

    Outcome restore(const ServiceProcess& into, const fs::path& dir, bool copy = false) {
        std::vector<std::string> args{"restore"};
        if (copy) args.emplace_back("--copy");
        args.push_back(dir.string());
        return runVarnelo(into.dir(), args, tmp());
    }

    std::int64_t tablesIn(const std::string& database) {
        return sqlNumber(dbDir(),
                         "SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                         "TABLE_SCHEMA = '" +
                             database + "'")
            .value_or(-1);
    }

    CatalogueService live_;
    fs::path scratch_;
};

// What a client stream sent and had answered, for the check of what a
// restore may hold.
struct Uploads {
    std::mutex mutex;
    std::map<std::string, std::string> answered;                  // name -> last content answered
    std::map<std::string, std::set<std::string>> sentAfter;       // sent after the snapshot
    std::map<int, std::pair<std::string, std::string>> inFlight;  // by client
    bool snapshotTaken = false;

    void sending(int client, const std::string& name, const std::string& content) {
        const std::lock_guard lock(mutex);
        inFlight[client] = {name, content};
        if (snapshotTaken) sentAfter[name].insert(content);
    }
    void done(int client, const std::string& name, const std::string& content, bool ok) {
        const std::lock_guard lock(mutex);
        if (ok) answered[name] = content;
        inFlight.erase(client);
    }
    // Every upload answered so far; an upload on its way may land either
    // side of the backup, so it counts as sent after.
    std::map<std::string, std::string> snapshot() {
        const std::lock_guard lock(mutex);
        snapshotTaken = true;
        for (const auto& [client, upload] : inFlight) sentAfter[upload.first].insert(upload.second);
        return answered;
    }
};

TEST_F(BackupTest, BackupUnderUploadsRestoresEveryUploadAnsweredBeforeIt) {
    Uploads uploads;
    constexpr int kBefore = 40;
    // Names and sizes that make a dump's rows and a manifest's fields work:
    // quotes, backslashes, parentheses, commas, an empty file.
    const auto nameOf = [](int i) {
        return "before-" + std::to_string(i) + (i % 3 == 0 ? "-it's \\ (x),(y);.bin" : ".bin");
    };
    for (int i = 0; i < kBefore; ++i) {
        const std::string content = patternBytes(i, i == 0 ? 0 : 1000 + 997 * i);
        uploads.sending(-1, nameOf(i), content);
        const bool ok = upload(nameOf(i), content);
        uploads.done(-1, nameOf(i), content, ok);
        ASSERT_TRUE(ok) << nameOf(i);
    }

    // Two clients keep uploading: new names, and new bytes under names
    // uploaded before (each client its own, so the last answer of a name is
    // its content; the even ones are never uploaded again).
    std::atomic<bool> stop{false};
    std::atomic<int> streamed{0};
    const auto client = [&](int c) {
        for (int i = 0; !stop; ++i) {
            const std::string name = i % 2 == 0
                                         ? "during-" + std::to_string(c) + "-" + std::to_string(i)
                                         : nameOf((4 * i + 2 * c + 1) % kBefore);
            const std::string content = patternBytes(1000 + 2 * i + c, 2000 + 31 * (i % 50));
            uploads.sending(c, name, content);
            uploads.done(c, name, content, upload(name, content));
            ++streamed;
        }
    };
    std::thread first(client, 0);
    std::thread second(client, 1);
    // Backups one after the other into one DIR while the uploads go on; the
    // last one is restored.
    const fs::path dir = scratch_ / "backup";
    std::vector<Outcome> runs;
    std::map<std::string, std::string> expected;
    constexpr int kBackups = 4;
    for (int b = 0; b < kBackups; ++b) {
        if (b == kBackups - 1) expected = uploads.snapshot();
        runs.push_back(backup(dir));
    }
    const int streamedDuring = streamed;
    stop = true;
    first.join();
    second.join();

    std::printf("%d uploads streamed during the backups\n", streamedDuring);
    for (const auto& run : runs) {
        std::printf("%s%s", run.out.c_str(), run.err.c_str());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("(hard links;"), std::string::npos) << run.out;
    }
    const Outcome& last = runs.back();
    EXPECT_GT(streamedDuring, 0);
    // The earlier backups' objects serve the last; only what the stream
    // changed since is new.
    EXPECT_GE(summaryNumber(last.out, "reused objects"), static_cast<std::size_t>(kBefore / 2))
        << last.out;
    EXPECT_LT(summaryNumber(last.out, "new objects"), summaryNumber(last.out, "entries"))
        << last.out;
    EXPECT_NE(testing_support::readFile(dir / "manifest.tsv").find("\n# whole yes\n"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp())) << "the client's option file was left behind";

    // Restored as copies into a fresh database and working directory.
    const std::string database = freshDatabase("restored_stream");
    auto restored = workingDirectory(database);
    const Outcome put = restore(*restored, dir, true);
    ASSERT_EQ(put.status, 0) << put.out << put.err;
    EXPECT_NE(put.out.find("; 0 problems"), std::string::npos) << put.out;
    const Outcome verify = runVarnelo(restored->dir(), {"verify"}, tmp());
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

    ASSERT_TRUE(restored->start()) << restored->readStderr();
    const std::string cookie =
        signIn(restored->port(), PrivateCatalogue::kAdmin, PrivateCatalogue::kAdminPassword);
    ASSERT_FALSE(cookie.empty());
    for (const auto& [name, content] : expected) {
        const Answer got =
            ask(restored->port(), requestBytes("GET", linkFor(name), {{"Cookie", cookie}}, ""));
        ASSERT_EQ(got.status, 200u) << name;
        const auto later = uploads.sentAfter.find(name);
        const bool laterUpload =
            later != uploads.sentAfter.end() && later->second.count(got.body) > 0;
        EXPECT_TRUE(got.body == content || laterUpload)
            << name << ": " << got.body.size() << " bytes, neither the upload answered before "
            << "the backup (" << content.size() << " bytes) nor one sent during it";
    }
}

TEST_F(BackupTest, RestoreRefusesToOverwriteAndRefusesDamagedBackups) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(upload("kept-" + std::to_string(i) + ".bin", patternBytes(i, 5000 + i)));
    }
    // An entry from before digests were kept: the backup computes one.
    ASSERT_TRUE(testing_support::editCatalogue(
        dbDir(),
        "DELETE d FROM file_digests d JOIN files f ON f.id = d.file_id "
        "WHERE f.name = 'kept-0.bin'"));
    // Copies: damaging one must not touch the live file.
    const fs::path good = scratch_ / "good";
    const Outcome made = backup(good, true);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_NE(made.out.find("(copies;"), std::string::npos) << made.out;
    EXPECT_NE(testing_support::readFile(good / "manifest.tsv")
                  .find("\t" +
                        platform::digestHex(*platform::sha256File(
                            (live_.service().storageRoot() / testing_support::currentYearHash() /
                             platform::md5Hex("kept-0.bin"))
                                .string())) +
                        "\t5000\tcomputed\tok\t"),
              std::string::npos);
    const Outcome again = backup(good, true);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(summaryNumber(again.out, "new objects"), 0u) << again.out;

    const auto damagedCopy = [&](const std::string& name,
                                 const std::function<void(const fs::path&)>& damage) {
        const fs::path copy = scratch_ / name;
        fs::copy(good, copy, fs::copy_options::recursive);
        damage(copy);
        return copy;
    };
    const auto flipFirstByte = [](const fs::path& file) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        char c = 0;
        f.read(&c, 1);
        f.seekp(0);
        c = static_cast<char>(c ^ 0x5a);
        f.write(&c, 1);
    };
    const auto firstObject = [](const fs::path& dir) {
        for (const auto& e : fs::directory_iterator(dir / "files")) {
            if (fs::file_size(e.path()) > 0) return e.path();
        }
        return fs::path();
    };
    const fs::path badObject =
        damagedCopy("bad-object", [&](const fs::path& d) { flipFirstByte(firstObject(d)); });
    const fs::path missingObject =
        damagedCopy("missing-object", [&](const fs::path& d) { fs::remove(firstObject(d)); });
    const fs::path badDump = damagedCopy("bad-dump", [&](const fs::path& d) {
        for (const auto& e : fs::directory_iterator(d)) {
            if (e.path().filename().string().rfind("catalogue-", 0) == 0) {
                std::ofstream(e.path(), std::ios::app) << "DROP TABLE users;\n";
            }
        }
    });

    // A hand-made manifest whose kept blob would name a path outside the
    // kept folder, with an object that matches.
    const fs::path escaping = damagedCopy("escaping-blob", [&](const fs::path& d) {
        const fs::path object = firstObject(d);
        std::ofstream(d / "manifest.tsv", std::ios::app)
            << "../../escaped\tversion\t1\t1\t" << object.filename().string() << "\t"
            << fs::file_size(object) << "\trecorded\tok\t-\n";
    });
    const std::string empty = freshDatabase("restored_refusals");
    struct Case {
        const char* what;
        std::string database;
        fs::path from;
        bool strayFile;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a database that holds a catalogue", "varnelo", good, false, "is not empty"},
        {"a storage root that holds a file", empty, good, true, "is not empty"},
        {"an object that does not match its digest", empty, badObject, false, "damaged backup"},
        {"an object that is gone", empty, missingObject, false, "damaged backup"},
        {"a dump that does not match its digest", empty, badDump, false, "damaged backup"},
        {"a kept blob named as a path", empty, escaping, false, "is not a kept blob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto into = workingDirectory(c.database);
        const fs::path root = into->storageRoot();
        if (c.strayFile) {
            fs::create_directories(root);
            std::ofstream(root / "somebody's.txt") << "not from the backup";
        }
        const auto tablesBefore = tablesIn(c.database);
        const Outcome run = restore(*into, c.from);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(tablesIn(c.database), tablesBefore);
        // Whatever was there stays, and nothing was added.
        EXPECT_EQ(treeOf(root), c.strayFile ? std::vector<std::string>{"somebody's.txt"}
                                            : std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(into->dir() / "escaped"));
    }
    EXPECT_EQ(
        sqlNumber(dbDir(), "SELECT COUNT(*) FROM files WHERE name LIKE 'kept-%'").value_or(-1), 5);

    // The refusals left the fresh database empty: the good backup goes in.
    auto into = workingDirectory(empty);
    const Outcome run = restore(*into, good);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::is_empty(tmp())) << "the client's option file was left behind";

    // A stored file rots in place after the good backup: a new backup says
    // so instead of storing bytes the catalogue's digest does not describe,
    // and its restore needs --partial.
    flipFirstByte(live_.service().storageRoot() / testing_support::currentYearHash() /
                  platform::md5Hex("kept-3.bin"));
    const fs::path rotten = scratch_ / "rotten";
    const Outcome told = backup(rotten, true);
    EXPECT_EQ(told.status, 1) << told.out << told.err;
    EXPECT_NE(told.err.find("do not match the catalogue's digest"), std::string::npos) << told.err;
    const std::string manifest = testing_support::readFile(rotten / "manifest.tsv");
    EXPECT_NE(manifest.find("\n# whole no\n"), std::string::npos);
    EXPECT_NE(manifest.find("\tmismatch\t"), std::string::npos) << manifest;
    // The backup taken before the damage still serves the entry's bytes.
    EXPECT_EQ(backup(good, true).status, 0);

    auto partial = workingDirectory(freshDatabase("restored_partial"));
    const Outcome refused = restore(*partial, rotten);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("not whole"), std::string::npos) << refused.err;
    EXPECT_EQ(tablesIn("restored_partial"), 0);
    const Outcome rest =
        runVarnelo(partial->dir(), {"restore", "--partial", rotten.string()}, tmp());
    EXPECT_EQ(rest.status, 1) << rest.out << rest.err;
    EXPECT_NE(rest.out.find("missing"), std::string::npos) << rest.out;
    EXPECT_NE(rest.out.find("; 1 problem"), std::string::npos) << rest.out;
}

// One value of SQL run as root in the live catalogue.
std::string sqlValue(const std::string& dir, const std::string& sql) {
    std::string out;
    EXPECT_TRUE(testing_support::runSql(dir, sql, &out)) << sql;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// What verify printed besides its summary, one line each.
std::vector<std::string> reportLines(const Outcome& run) {
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("verify: ", 0) != 0) lines.push_back(line);
    }
    return lines;
}

Answer postForm(unsigned short port, const std::string& cookie, const std::string& target,
                const Headers& fields) {
    return ask(port, requestBytes("POST", target,
                                  {{"Cookie", cookie},
                                   {"Content-Type", "application/x-www-form-urlencoded"}},
                                  formBody(fields)));
}

// Versions and trashed entries keep their bytes under the storage root's
// kept folder: verify checks them against their rows, a backup takes them
// and a restore gives them back, so a version still downloads and a trashed
// entry still comes back after a disaster.
TEST_F(BackupTest, KeptBytesAreVerifiedBackedUpAndRestored) {
    // Truth recorded here, once: what each upload sent.
    const std::string first = patternBytes(71, 3000);
    const std::string second = patternBytes(72, 4000);
    const std::string current = patternBytes(73, 5000);
    const std::string removed = patternBytes(74, 6000);
    for (const auto* content : {&first, &second, &current}) {
        ASSERT_TRUE(upload("versioned.bin", *content));
    }
    ASSERT_TRUE(upload("removed.bin", removed));
    const std::string db = dbDir();
    const std::string versioned = sqlValue(db, "SELECT id FROM files WHERE name = 'versioned.bin'");
    const std::string gone = sqlValue(db, "SELECT id FROM files WHERE name = 'removed.bin'");
    const auto removal =
        jsonOf(postForm(live_.port(), live_.adminCookie(), "/api/delfile", {{"id", gone}}));
    ASSERT_TRUE(removal && textOf(*removal, "state") == "成功");
    // The oldest version from before digests were kept: its size and bytes
    // are unknown to the catalogue.
    ASSERT_TRUE(testing_support::editCatalogue(
        db, "UPDATE file_versions SET sha256 = NULL, size = NULL WHERE file_id = " + versioned +
                " ORDER BY id LIMIT 1"));
    const std::string secondBlob = sqlValue(
        db, "SELECT `blob` FROM file_versions WHERE file_id = " + versioned + " AND size = 4000");
    const std::string trashBlob = sqlValue(db, "SELECT `blob` FROM trash WHERE file_id = " + gone);
    ASSERT_EQ(secondBlob.size(), 32u);
    ASSERT_EQ(trashBlob.size(), 32u);
    // Nothing moves the kept folder from here on.
    live_.service().stop();
    const fs::path work = live_.service().dir();
    const fs::path kept = live_.service().storageRoot() / ".kept";

    const Outcome clean = runVarnelo(work, {"verify", "--rate", "0"}, tmp());
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_EQ(reportLines(clean), std::vector<std::string>{}) << clean.out;
    EXPECT_NE(clean.out.find("; 2 versions and 1 trashed entry kept; 0 problems"),
              std::string::npos)
        << clean.out;

    const fs::path dir = scratch_ / "kept-backup";
    const Outcome made = backup(dir);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(summaryNumber(made.out, "kept files"), 3u) << made.out;
    const std::string manifest = testing_support::readFile(dir / "manifest.tsv");
    for (const std::string& line : {secondBlob + "\tversion\t" + versioned + "\t",
                                    trashBlob + "\ttrash\t" + gone + "\t0\t"}) {
        EXPECT_NE(manifest.find("\n" + line), std::string::npos) << line << "\n" << manifest;
    }
    EXPECT_NE(manifest.find("\tcomputed\tok\t"), std::string::npos) << manifest;

    // A backup from before kept blobs were backed up (its first format, no
    // kept part) still reads: its catalogue names blobs it lacks, which the
    // closing checks report.
    const fs::path older = scratch_ / "first-format";
    fs::copy(dir, older, fs::copy_options::recursive);
    {
        const std::string text = testing_support::readFile(older / "manifest.tsv");
        const auto keptPart = text.find("blob\tkind\t");
        ASSERT_NE(keptPart, std::string::npos);
        std::string v1 = text.substr(0, keptPart);
        v1.replace(0, std::string("# varnelo backup 2").size(), "# varnelo backup 1");
        std::ofstream(older / "manifest.tsv", std::ios::trunc | std::ios::binary) << v1;
    }
    auto fromOlder = workingDirectory(freshDatabase("restored_first_format"));
    const Outcome olderRun = restore(*fromOlder, older, true);
    EXPECT_EQ(olderRun.status, 1) << olderRun.out << olderRun.err;
    EXPECT_NE(olderRun.out.find("catalogue loaded"), std::string::npos) << olderRun.out;
    EXPECT_NE(olderRun.out.find("; 3 problems"), std::string::npos) << olderRun.out;
    EXPECT_EQ(
        testing_support::readFile(fromOlder->storageRoot() / testing_support::currentYearHash() /
                                  platform::md5Hex("versioned.bin")),
        current);

    // Restored into a fresh database and an empty storage root, with
    // copies and with hard links.
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "copies" : "hard links");
        const std::string database = copy ? "restored_kept_copies" : "restored_kept_links";
        auto restored = workingDirectory(freshDatabase(database));
        const Outcome put = restore(*restored, dir, copy);
        ASSERT_EQ(put.status, 0) << put.out << put.err;
        EXPECT_NE(put.out.find("3 kept files"), std::string::npos) << put.out;
        EXPECT_NE(put.out.find("; 2 versions and 1 trashed entry kept; 0 problems"),
                  std::string::npos)
            << put.out;
        struct stat placed {};
        ASSERT_EQ(::stat((restored->storageRoot() / ".kept" / trashBlob).c_str(), &placed), 0);
        struct stat object {};
        ASSERT_EQ(::stat((kept / trashBlob).c_str(), &object), 0);
        EXPECT_EQ(placed.st_ino == object.st_ino, !copy) << "a copy shares no inode";

        ASSERT_TRUE(restored->start()) << restored->readStderr();
        const std::string cookie =
            signIn(restored->port(), PrivateCatalogue::kAdmin, PrivateCatalogue::kAdminPassword);
        ASSERT_FALSE(cookie.empty());
        const auto listed =
            jsonOf(postForm(restored->port(), cookie, "/api/versions/list", {{"id", versioned}}));
        ASSERT_TRUE(listed);
        std::multiset<std::string> bodies;
        for (const auto& row : listed->at("rows").as_array()) {
            const Answer got = ask(
                restored->port(),
                requestBytes("GET",
                             "/api/versions/download?id=" + std::to_string(row.at("id").as_int64()),
                             {{"Cookie", cookie}}, ""));
            EXPECT_EQ(got.status, 200u);
            bodies.insert(got.body);
        }
        EXPECT_EQ(bodies, (std::multiset<std::string>{first, second}));
        const auto back =
            jsonOf(postForm(restored->port(), cookie, "/api/trash/restore", {{"id", gone}}));
        ASSERT_TRUE(back);
        EXPECT_EQ(textOf(*back, "state"), "成功") << textOf(*back, "message");
        const Answer again = ask(restored->port(), requestBytes("GET", linkFor("removed.bin"),
                                                                {{"Cookie", cookie}}, ""));
        EXPECT_EQ(again.status, 200u);
        EXPECT_TRUE(again.body == removed) << again.body.size() << " bytes";
        restored->stop();
    }

    // Damage in the kept folder, one at a time: verify names it, and a
    // fresh backup says it is not whole. A blob without its row is what a
    // crash between a purge and its removal leaves; the orphan sweep takes
    // it once it is an hour old, so until then it is no problem.
    const std::string orphan = platform::randomHex(16);
    const struct {
        const char* what;
        std::function<void()> damage;
        std::function<void()> undo;
        const char* tag;
        std::string names;
        int status;
        const char* backupSays;  // nothing when the backup stays whole
    } cases[] = {
        {"a version's bytes rotted",
         [&] {
             std::fstream f(kept / secondBlob, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(100);
             f.put(static_cast<char>(second[100] ^ 0x5a));
         },
         [&] { std::ofstream(kept / secondBlob, std::ios::trunc | std::ios::binary) << second; },
         "mismatch  ", secondBlob, 1, "do not match the catalogue's digest"},
        {"a trashed entry's bytes gone", [&] { fs::rename(kept / trashBlob, scratch_ / "aside"); },
         [&] { fs::rename(scratch_ / "aside", kept / trashBlob); }, "missing   ", trashBlob, 1,
         "no kept file"},
        {"a blob no row names", [&] { std::ofstream(kept / orphan) << "left by a crash"; },
         [&] { fs::remove(kept / orphan); }, "orphan    ", orphan, 0, nullptr},
        {"a file not named as a blob", [&] { std::ofstream(kept / "notes.txt") << "somebody's"; },
         [&] { fs::remove(kept / "notes.txt"); }, "stray     ", "notes.txt", 1, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        const Outcome v = runVarnelo(work, {"verify", "--rate", "0"}, tmp());
        EXPECT_EQ(v.status, c.status) << v.out << v.err;
        const auto lines = reportLines(v);
        ASSERT_EQ(lines.size(), 1u) << v.out;
        EXPECT_EQ(lines[0].rfind(c.tag, 0), 0u) << v.out;
        EXPECT_NE(lines[0].find(c.names), std::string::npos) << v.out;
        EXPECT_NE(v.out.find(c.status == 0 ? "; 0 problems\n" : "; 1 problem\n"), std::string::npos)
            << v.out;
        if (c.backupSays != nullptr) {
            const fs::path into = scratch_ / ("damaged-" + std::to_string(++n));
            const Outcome b = backup(into, true);
            EXPECT_EQ(b.status, 1) << b.out << b.err;
            EXPECT_NE(b.err.find(c.backupSays), std::string::npos) << b.err;
            EXPECT_NE(testing_support::readFile(into / "manifest.tsv").find("\n# whole no\n"),
                      std::string::npos);
        }
        c.undo();
    }
    const Outcome healed = runVarnelo(work, {"verify", "--rate", "0"}, tmp());
    EXPECT_EQ(healed.status, 0) << healed.out;

    // Against a catalogue without versions and the trash, the kept folder
    // is nothing of the service's, and verify says why in one line.
    ASSERT_TRUE(testing_support::runSql(db, "DROP PROCEDURE p_sys_kept_list"));
    const Outcome off = runVarnelo(work, {"verify", "--rate", "0"}, tmp());
    EXPECT_EQ(off.status, 1) << off.out;
    const auto offLines = reportLines(off);
    EXPECT_EQ(std::count_if(offLines.begin(), offLines.end(),
                            [](const std::string& l) {
                                return l.find("versions and the trash are off") !=
                                       std::string::npos;
                            }),
              1)
        << off.out;
    EXPECT_NE(off.out.find(".kept/: a directory not named as a year"), std::string::npos)
        << off.out;
    EXPECT_NE(off.out.find("; versions and the trash off;"), std::string::npos) << off.out;
}

// `text` inside '...' of an SQL statement.
std::string quotedLiteral(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '\'') out += c;
        out += c;
    }
    return out;
}

// The password goes to the MariaDB tools only in a private option file,
// whatever its bytes, and that file goes with the run.
TEST_F(BackupTest, PasswordReachesTheClientOnlyThroughAPrivateFile) {
    const std::string password = "a\"b\\tc'd#e;f g=h\t$i \\";
    ASSERT_TRUE(testing_support::runSql(
        dbDir(), "CREATE USER 'tricky'@'127.0.0.1' IDENTIFIED BY '" + quotedLiteral(password) +
                     "'" + "; GRANT SELECT ON varnelo.* TO 'tricky'@'127.0.0.1';"));
    DbConfig db = live_.catalogue().database().config();
    db.User = "tricky";
    db.Password = password;
    std::string error;
    std::string file;
    {
        auto defaults = ops::ClientDefaults::create(db, error);
        ASSERT_TRUE(defaults) << error;
        file = defaults->path();
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        for (const auto& args :
             {ops::dumpArguments(file, "varnelo"), ops::loadArguments(file, "varnelo")}) {
            for (const auto& arg : args) EXPECT_EQ(arg.find(password), std::string::npos);
            EXPECT_EQ(args.at(1), "--defaults-extra-file=" + file);
        }
        // The client reads the password back exactly: it signs in with it.
        auto args = ops::loadArguments(file, "varnelo");
        args.emplace_back("--execute=SELECT COUNT(*) FROM files");
        const platform::Descriptor none(::open("/dev/null", O_RDWR | O_CLOEXEC));
        const pid_t pid = ops::spawn(args, none.fd(), none.fd(), error);
        ASSERT_GT(pid, 0) << error;
        EXPECT_EQ(ops::waitChild(pid), 0);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
}

}  // namespace
