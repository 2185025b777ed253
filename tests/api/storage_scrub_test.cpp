// Digests as recorded truth and the background scrub, through the real binary
// on a catalogue of its own: bit rot on disk is found and stays reported
// (metric, activity, details, verify, across a restart) until a re-upload,
// an administrator's acceptance or restored bytes end it; a file stored
// before digests were kept gets its digest from the scrub; two instances on
// one storage root read each file once a pass between them; a catalogue with
// only the contract's procedures runs without any of it.
#include "platform/codec/crypto.h"
#include "platform/codec/sha256.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPw = "scrub-admin-pw";

std::string sha256Hex(const std::string& bytes) {
    platform::Sha256 sha;
    sha.update(bytes);
    return platform::digestHex(sha.digest());
}

std::string reprDigest(const std::string& bytes) {
    platform::Sha256 sha;
    sha.update(bytes);
    return platform::reprDigestValue(sha.digest());
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xffU);
    return out;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Rot: one bit of the stored file changes in place, as a failing disk does it.
std::string flipOneBit(const fs::path& path, std::size_t at) {
    std::string bytes = readBytes(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    writeBytes(path, bytes);
    return bytes;
}

bool eventually(const std::function<bool()>& done, seconds within = seconds(40)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Verified {
    int status = -1;
    std::string out;
};

Verified verify(const fs::path& dir) {
    Verified v;
    const std::string command =
        "cd '" + dir.string() + "' && '" + VARNELO_BINARY + "' verify --rate 0 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return v;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) v.out.append(buf, n);
    const int rc = ::pclose(pipe);
    v.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return v;
}

// One instance of the service on the test's own catalogue.
struct Instance {
    std::unique_ptr<ServiceProcess> process;
    unsigned short ops = 0;

    unsigned short port() const { return process->port(); }
    const fs::path& dir() const { return process->dir(); }

    // A metric's value, or -1 when the listener does not show it.
    double metric(const std::string& name) const {
        const auto answer = get(ops, "/metrics");
        std::istringstream lines(answer.body);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
        }
        return -1;
    }
};

class StorageScrubTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto found = testDb();
        if (!found) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no test database";
        db_ = *found;
        name_ = "vscrub_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name_.begin(), name_.end(), name_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }

    void TearDown() override {
        instances_.clear();
        if (!name_.empty() && !db_.dir.empty()) runSql(db_.dir, "DROP DATABASE IF EXISTS " + name_);
    }

    // The catalogue with these files of db/ (all of them when empty) and
    // its administrator.
    void makeCatalogue(std::vector<std::string> files = {}) {
        if (files.empty()) {
            for (const auto& f : fs::directory_iterator(fs::path(VARNELO_SOURCE_DIR) / "db")) {
                if (f.path().extension() == ".sql") files.push_back(f.path().filename());
            }
            std::sort(files.begin(), files.end());
        }
        std::string statement = "DROP DATABASE IF EXISTS " + name_ + "; CREATE DATABASE " + name_ +
                                " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; GRANT ALL ON " +
                                name_ + ".* TO 'varnelo'@'127.0.0.1'; USE " + name_ + ";";
        for (const auto& file : files) {
            statement += " SOURCE " + std::string(VARNELO_SOURCE_DIR) + "/db/" + file + ";";
        }
        statement +=
            std::string(" CALL p_sys_bootstrap_admin('") + kAdmin + "', '" + kAdminPw + "');";
        std::string out;
        ASSERT_TRUE(runDbScript({"sql", db_.dir, "-e", statement}, &out)) << out;
    }

    std::string sql(const std::string& statement) {
        std::string out;
        EXPECT_TRUE(runSql(db_.dir, "USE " + name_ + "; " + statement, &out)) << statement;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // An instance reading `rate` bytes a second with `pause` seconds between
    // passes; on the storage root of `shared` when given.
    Instance& start(const std::string& rate, const std::string& pause,
                    const Instance* shared = nullptr) {
        ServiceProcess::Options options;
        Instance instance;
        instance.ops = freePort();
        options.config = std::string(R"({"Host":"127.0.0.1","Port":"{port}","SessionKey":")") +
                         kTestSessionKey + R"(","Db":{"Host":"127.0.0.1","Port":")" + db_.port +
                         R"(","User":"varnelo","Password":")" + db_.password + R"(","Db":")" +
                         name_ + R"("},"OpsAddress":"127.0.0.1:)" + std::to_string(instance.ops) +
                         R"(","Storage":{"ScrubBytesPerSecond":")" + rate +
                         R"(","ScrubPauseSeconds":")" + pause + R"("}})";
        options.storageRoot = shared == nullptr;
        instance.process = std::make_unique<ServiceProcess>(options);
        if (shared != nullptr) {
            fs::create_directory_symlink(shared->process->storageRoot(),
                                         instance.process->storageRoot());
        }
        EXPECT_TRUE(instance.process->start()) << instance.process->readStderr();
        instances_.push_back(std::move(instance));
        return instances_.back();
    }

    static std::string signIn(const Instance& at, const std::string& account,
                              const std::string& password) {
        const auto answer =
            postForm(at.port(), "/api/login", {{"username", account}, {"password", password}});
        const auto cookies = answer.headerValues("Set-Cookie");
        return cookies.empty() ? std::string() : cookiePair(cookies.front());
    }

    // Uploads `content` as `name`; the entry's id and its stored file.
    std::string upload(const Instance& at, const std::string& cookie, const std::string& name,
                       const std::string& content, fs::path* stored = nullptr) {
        HttpRequest request;
        request.method = "POST";
        request.target = "/api/upload";
        request.headers = {{"Content-Type", "multipart/form-data; boundary=XyZzY-boundary"},
                           {"Cookie", cookie}};
        request.body = multipartBody({{"file", content, name, true}}, "XyZzY-boundary");
        const auto answer = send(at.port(), request);
        EXPECT_EQ(parseJson(answer.body).at("message"), "上传成功") << answer.body;
        if (stored != nullptr) {
            *stored = at.process->storageRoot() / currentYearHash() / platform::md5Hex(name);
        }
        return sql("SELECT id FROM files WHERE name = '" + name + "'");
    }

    static std::string linkOf(const std::string& name) {
        return std::string("/") + kDownloadPrefix + "/" + currentYearHash() + "/" +
               platform::md5Hex(name);
    }

    static boost::json::object digestAnswer(const Instance& at, const std::string& cookie,
                                            const std::string& id) {
        const auto answer = postForm(at.port(), "/api/file-digest", {{"id", id}}, cookie);
        return parseJson(answer.body).as_object();
    }

    bool damaged(const std::string& id) {
        return sql("SELECT damaged_at IS NOT NULL FROM file_digests WHERE file_id = " + id) == "1";
    }

    std::string activity(const std::string& action, const std::string& id) {
        return sql("SELECT COUNT(*) FROM activity WHERE action = '" + action +
                   "' AND file_id = " + id);
    }

    TestDb db_;
    std::string name_;
    std::deque<Instance> instances_;  // references stay valid as it grows
};

TEST_F(StorageScrubTest, BitRotStaysReportedUntilAnAdministratorActs) {
    makeCatalogue();
    Instance* svc = &start("1073741824", "1");
    const std::string admin = signIn(*svc, kAdmin, kAdminPw);
    ASSERT_FALSE(admin.empty());
    const std::string bobPw = userPassword("bobuser");
    const auto added = postForm(svc->port(), "/api/add-user",
                                {{"account", "bobuser"},
                                 {"name", "Bob"},
                                 {"password", bobPw},
                                 {"depart", "QA"},
                                 {"role", "user"}},
                                admin);
    ASSERT_EQ(parseJson(added.body).at("state"), "成功") << added.body;
    const std::string bob = signIn(*svc, "bobuser", bobPw);

    const std::string name = "rot.bin";
    const std::string original = randomBytes(300 * 1024, 1);
    fs::path stored;
    const std::string id = upload(*svc, admin, name, original, &stored);
    ASSERT_TRUE(eventually([&] { return svc->metric("varnelo_storage_damaged_files") == 0; }));

    // Rot, then a download before the scrub gets there: it vouches for the
    // bytes that arrived, never for the ones on disk, and learns nothing.
    const std::string rotten = flipOneBit(stored, 12345);
    const auto download = get(svc->port(), linkOf(name), {{"Cookie", admin}});
    EXPECT_EQ(download.body, rotten);
    EXPECT_EQ(download.header("Repr-Digest"), reprDigest(original));
    EXPECT_EQ(sql("SELECT sha256, source FROM file_digests WHERE file_id = " + id),
              sha256Hex(original) + "\tupload");

    // Found by the scrub and reported every way.
    ASSERT_TRUE(eventually([&] { return damaged(id); })) << svc->process->readStderr();
    EXPECT_TRUE(eventually([&] { return svc->metric("varnelo_storage_damaged_files") == 1; }));
    EXPECT_EQ(activity("damaged", id), "1");
    EXPECT_EQ(sql("SELECT account FROM activity WHERE action = 'damaged' AND file_id = " + id),
              "(scrub)");
    auto details = digestAnswer(*svc, bob, id);
    EXPECT_EQ(details.at("damaged"), true) << boost::json::serialize(details);
    EXPECT_EQ(jsonText(details.at("sha256")), sha256Hex(original));
    EXPECT_EQ(jsonText(details.at("foundSha256")), sha256Hex(rotten));
    EXPECT_EQ(details.at("source"), "upload");
    const Verified v = verify(svc->dir());
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.out.find("mismatch"), std::string::npos) << v.out;
    // Later passes find it again and say nothing new.
    const double checked = svc->metric("varnelo_storage_scrub_checked_bytes_total");
    ASSERT_TRUE(eventually([&] {
        return svc->metric("varnelo_storage_scrub_checked_bytes_total") >=
               checked + 2 * static_cast<double>(original.size());
    }));
    const std::string damagedLine = "entry " + id + " damaged:";
    EXPECT_EQ(count(svc->process->readStderr(), damagedLine), 1u) << svc->process->readStderr();
    EXPECT_EQ(activity("damaged", id), "1");

    // A restart forgets nothing.
    svc->process->stop();
    ASSERT_TRUE(svc->process->start()) << svc->process->readStderr();
    EXPECT_EQ(digestAnswer(*svc, bob, id).at("damaged"), true);
    EXPECT_TRUE(eventually([&] { return svc->metric("varnelo_storage_damaged_files") == 1; }));
    EXPECT_EQ(verify(svc->dir()).status, 1);

    // A re-upload brings new bytes and their digest: the damage goes with the old ones.
    const std::string second = randomBytes(200 * 1024, 2);
    EXPECT_EQ(upload(*svc, admin, name, second), id);
    details = digestAnswer(*svc, bob, id);
    EXPECT_EQ(details.at("damaged"), false);
    EXPECT_EQ(jsonText(details.at("sha256")), sha256Hex(second));
    EXPECT_TRUE(eventually([&] { return svc->metric("varnelo_storage_damaged_files") == 0; }));

    // Rot again; only an administrator may accept the bytes as they are.
    const std::string rottenAgain = flipOneBit(stored, 777);
    ASSERT_TRUE(eventually([&] { return damaged(id); }));
    const auto refused =
        parseJson(postForm(svc->port(), "/api/storage/accept", {{"id", id}}, bob).body);
    EXPECT_EQ(refused.at("message"), "权限不足");
    EXPECT_TRUE(damaged(id));
    const auto accepted =
        parseJson(postForm(svc->port(), "/api/storage/accept", {{"id", id}}, admin).body);
    EXPECT_EQ(accepted.at("state"), "成功") << boost::json::serialize(accepted);
    details = digestAnswer(*svc, bob, id);
    EXPECT_EQ(details.at("damaged"), false);
    EXPECT_EQ(details.at("source"), "accepted");
    EXPECT_EQ(jsonText(details.at("sha256")), sha256Hex(rottenAgain));
    EXPECT_EQ(activity("storage-accept", id), "1");
    EXPECT_EQ(get(svc->port(), linkOf(name), {{"Cookie", admin}}).header("Repr-Digest"),
              reprDigest(rottenAgain));
    // Nothing left to accept.
    EXPECT_EQ(parseJson(postForm(svc->port(), "/api/storage/accept", {{"id", id}}, admin).body)
                  .at("message"),
              "该文件没有损坏记录");

    // Damage, then the bytes come back from a backup: the next pass clears it.
    flipOneBit(stored, 4242);
    ASSERT_TRUE(eventually([&] { return damaged(id); }));
    const auto list = parseJson(postForm(svc->port(), "/api/storage/damaged", {}, admin).body);
    ASSERT_EQ(list.at("rows").as_array().size(), 1u) << boost::json::serialize(list);
    EXPECT_EQ(jsonText(list.at("rows").as_array()[0].at("id")), id);
    EXPECT_EQ(parseJson(postForm(svc->port(), "/api/storage/damaged", {}, bob).body).at("message"),
              "权限不足");
    writeBytes(stored, rottenAgain);
    ASSERT_TRUE(eventually([&] { return !damaged(id); }));
    EXPECT_EQ(activity("restored", id), "1");
    EXPECT_NE(svc->process->readStderr().find("entry " + id + " restored:"), std::string::npos);
    // The entry is whole again; the rotten bytes the re-upload replaced live
    // on as a version whose digest is the one they rotted from, and verify
    // names that version alone.
    const Verified last = verify(svc->dir());
    EXPECT_EQ(last.status, 1) << last.out;
    EXPECT_EQ(count(last.out, "mismatch"), 1u) << last.out;
    EXPECT_NE(last.out.find("/.kept/"), std::string::npos) << last.out;
    EXPECT_NE(last.out.find("of entry " + id + "): recorded sha256 " + sha256Hex(original)),
              std::string::npos)
        << last.out;
}

TEST_F(StorageScrubTest, FileWithoutDigestGetsOneFromTheScrubOnce) {
    makeCatalogue();
    Instance* svc = &start("0", "1");
    const std::string admin = signIn(*svc, kAdmin, kAdminPw);
    const std::string content = randomBytes(100 * 1024, 3);
    fs::path stored;
    const std::string id = upload(*svc, admin, "old.bin", content, &stored);
    // Stored before digests were kept.
    sql("DELETE FROM file_digests WHERE file_id = " + id);
    const auto before = get(svc->port(), linkOf("old.bin"), {{"Cookie", admin}});
    EXPECT_EQ(before.body, content);
    EXPECT_EQ(before.header("Repr-Digest"), "") << "no digest recorded, none sent";
    EXPECT_EQ(sql("SELECT COUNT(*) FROM file_digests WHERE file_id = " + id), "0");

    // The scrub of a restarted instance records it, marked as recorded later.
    Instance& scrubbing = start("1073741824", "1", svc);
    ASSERT_TRUE(eventually(
        [&] { return sql("SELECT source FROM file_digests WHERE file_id = " + id) == "scrub"; }));
    EXPECT_EQ(sql("SELECT sha256 FROM file_digests WHERE file_id = " + id), sha256Hex(content));
    EXPECT_EQ(get(scrubbing.port(), linkOf("old.bin"), {{"Cookie", admin}}).header("Repr-Digest"),
              reprDigest(content));

    // From then on a change of its bytes is damage, not a new digest.
    const std::string recorded = sql("SELECT recorded FROM file_digests WHERE file_id = " + id);
    flipOneBit(stored, 10);
    ASSERT_TRUE(eventually([&] { return damaged(id); }));
    EXPECT_EQ(sql("SELECT sha256, source, recorded FROM file_digests WHERE file_id = " + id),
              sha256Hex(content) + "\tscrub\t" + recorded);
}

// A crash between the catalogue and the rename leaves the new digest recorded
// and the old bytes in place until recovery finishes the commit: while the
// path's intent file is there, a mismatch is no damage.
TEST_F(StorageScrubTest, APendingCommitIsNoDamage) {
    makeCatalogue();
    Instance& svc = start("0", "1");
    const std::string admin = signIn(svc, kAdmin, kAdminPw);
    fs::path stored;
    const std::string id = upload(svc, admin, "pending.bin", randomBytes(50 * 1024, 4), &stored);
    svc.process->stop();
    const fs::path intent = svc.process->storageRoot() / (".commit-" + currentYearHash() + "-" +
                                                          platform::md5Hex("pending.bin"));
    std::ofstream(intent, std::ios::binary) << "";
    flipOneBit(stored, 99);

    Verified v = verify(svc.dir());
    EXPECT_EQ(v.out.find("mismatch"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("changed"), std::string::npos) << v.out;
    EXPECT_FALSE(damaged(id));

    fs::remove(intent);
    v = verify(svc.dir());
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.out.find("mismatch"), std::string::npos) << v.out;
    EXPECT_TRUE(damaged(id));
}

TEST_F(StorageScrubTest, TwoInstancesReadEachFileOncePerPass) {
    makeCatalogue();
    // Files first, with the scrub off, so the pass below is the only one.
    Instance& loader = start("0", "3600");
    const std::string admin = signIn(loader, kAdmin, kAdminPw);
    double total = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string content = randomBytes(96 * 1024 + static_cast<std::size_t>(i), 10 + i);
        upload(loader, admin, "pass-" + std::to_string(i) + ".bin", content);
        total += static_cast<double>(content.size());
    }
    Instance& one = start("4194304", "3600", &loader);
    Instance& two = start("4194304", "3600", &loader);
    const auto bothSeeThePass = [&] {
        return one.metric("varnelo_storage_scrub_last_pass_completed_timestamp_seconds") > 0 &&
               two.metric("varnelo_storage_scrub_last_pass_completed_timestamp_seconds") > 0;
    };
    ASSERT_TRUE(eventually(bothSeeThePass, seconds(60)));
    // Claims still being read when the pass was recorded have finished by now.
    std::this_thread::sleep_for(seconds(3));
    const double read = one.metric("varnelo_storage_scrub_checked_bytes_total") +
                        two.metric("varnelo_storage_scrub_checked_bytes_total");
    EXPECT_EQ(read, total);
    EXPECT_EQ(sql("SELECT passes FROM storage_scrub"), "1");
    EXPECT_EQ(one.metric("varnelo_storage_scrub_last_pass_completed_timestamp_seconds"),
              two.metric("varnelo_storage_scrub_last_pass_completed_timestamp_seconds"));
    EXPECT_EQ(one.metric("varnelo_storage_damaged_files"), 0);
}

TEST_F(StorageScrubTest, ContractOnlyCatalogueRunsWithoutTheScrub) {
    makeCatalogue({"01_schema.sql", "02_procedures.sql", "03_search_index.sql"});
    Instance& svc = start("1073741824", "1");
    const std::string admin = signIn(svc, kAdmin, kAdminPw);
    const std::string content = "contract bytes";
    upload(svc, admin, "contract.txt", content);
    const auto got = get(svc.port(), linkOf("contract.txt"), {{"Cookie", admin}});
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, content);
    EXPECT_EQ(got.header("Repr-Digest"), "");
    // Several claims' worth of time: the scrub said it is off once.
    std::this_thread::sleep_for(seconds(3));
    const std::string err = svc.process->readStderr();
    EXPECT_EQ(count(err, "storage scrub off"), 1u) << err;
    EXPECT_EQ(svc.metric("varnelo_storage_damaged_files"), -1);
    EXPECT_EQ(svc.metric("varnelo_storage_scrub_checked_bytes_total"), 0);
    EXPECT_EQ(get(svc.port(), "/").status, 200u);
}

TEST(StorageScrubSettings, UnusableValuesStopTheStart) {
    const struct {
        const char* rate;
        const char* pause;
    } cases[] = {{"abc", "1"}, {"-1", "1"},  {"8MiB", "1"},    {"1099511627777", "1"},
                 {"1", "-5"},  {"1", "1.5"}, {"1", "31536001"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " / " + c.pause);
        ServiceProcess::Options options;
        options.config = std::string(R"({"Port":"{port}","OpsAddress":"","SessionKey":")") +
                         kTestSessionKey + R"(","Storage":{"ScrubBytesPerSecond":")" + c.rate +
                         R"(","ScrubPauseSeconds":")" + c.pause + R"("}})";
        ServiceProcess service(options);
        EXPECT_FALSE(service.start());
        EXPECT_EQ(service.waitExit(), 1);
        EXPECT_NE(service.readStdout().find("Storage.ScrubBytesPerSecond and "
                                            "Storage.ScrubPauseSeconds must be whole numbers"),
                  std::string::npos)
            << service.readStdout();
    }
}

}  // namespace
