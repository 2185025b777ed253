// Many entries at once through the real binary: one ZIP archive of a
// selection or of a search, checked with readers nobody here wrote (unzip
// and Python's zipfile), its limits, what a user who may not download gets,
// a client that leaves half-way, and removal of a mixed selection compared
// with single removals.
#include "platform/codec/crypto.h"
#include "platform/codec/sha256.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Entry that lists what could not be packed, one line per file or id. It appears only when
// something is missing, so the tests that compare entry counts notice when it turns up without
// cause.
constexpr const char* kMissingList = "MISSING.txt";

// Digests are compared as strings with those zip_check.py prints, so both sides must use the same
// lower-case hex spelling.
std::string sha256Hex(const std::string& bytes) {
    platform::Sha256 hash;
    hash.update(bytes);
    return platform::digestHex(hash.digest());
}

// Runs a command; its exit status, its standard output in `out`.
int run(const std::string& command, std::string* out = nullptr) {
    // popen hands the command to the shell, which is why callers put paths in single quotes. Only
    // standard output is captured here; callers redirect the rest themselves.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    // The pipe has been read to its end before this wait, so a command with much output cannot
    // block on a full pipe while the test waits for it.
    const int status = ::pclose(pipe);
    if (out != nullptr) *out = text;
    // A command killed by a signal has no exit status and counts as -1, so a comparison with 0
    // fails for a crash as it does for a refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One archive entry as zip_check.py reports it. `method` is the ZIP number, 0 for stored and 8 for
// deflate, with -1 as "not read". `probes` maps a decimal offset to the byte found there, and has
// content only when the caller passed --probe.
struct Entry {
    std::uint64_t size = 0;
    std::string sha256;
    bool utf8 = false;
    int method = -1;
    std::map<std::string, int> probes;
};

// The archive as unzip and zipfile read it: both must accept it whole.
std::map<std::string, Entry> readArchive(const fs::path& file, const std::string& extra = {}) {
    std::map<std::string, Entry> entries;
    std::string out;
    // -t unpacks every entry in memory and compares its CRC, so damaged data is caught here even
    // if the directory of the archive reads well.
    EXPECT_EQ(run("unzip -tqq '" + file.string() + "' >/dev/null 2>&1"), 0)
        << "unzip -t refused it";
    EXPECT_EQ(run("python3 " VARNELO_SOURCE_DIR "/tests/api/zip_check.py '" + file.string() + "' " +
                      extra,
                  &out),
              0)
        << "zipfile refused it";
    // A script that failed without output is read as an empty object. The failure is already
    // recorded above, and the caller gets an empty map instead of a parse error.
    const auto json = parseJson(out.empty() ? "{}" : out);
    if (!json.is_object() || !json.as_object().contains("entries")) return entries;
    for (const auto& item : json.at("entries").as_array()) {
        Entry e;
        e.size = static_cast<std::uint64_t>(item.at("size").to_number<std::int64_t>());
        e.sha256 = std::string(item.at("sha256").as_string());
        e.utf8 = item.at("utf8").as_bool();
        e.method = static_cast<int>(item.at("method").to_number<std::int64_t>());
        for (const auto& probe : item.at("probes").as_object()) {
            e.probes[std::string(probe.key())] =
                static_cast<int>(probe.value().to_number<std::int64_t>());
        }
        // Keyed by name, so two entries with the same name collapse into one. The size checks in
        // the tests therefore also fail when the archive repeats a name.
        entries[std::string(item.at("name").as_string())] = e;
    }
    return entries;
}

// -p writes the bare content to standard output. unzip takes the name as a pattern and the shell
// sees it in single quotes, so it must hold no wildcard, bracket or single quote.
std::string entryText(const fs::path& file, const std::string& name) {
    std::string out;
    run("unzip -p '" + file.string() + "' '" + name + "'", &out);
    return out;
}

// Base of all tests here: requests to the archive route, catalogue access, and a scratch folder
// per test for the archives received and what is extracted from them.
class BulkTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here. `work` then stays empty.
        if (IsSkipped() || HasFatalFailure()) return;
        work = fs::temp_directory_path() / uniqueName("bulk-");
        fs::create_directories(work);
    }
    void TearDown() override {
        // gtest runs TearDown even after a SetUp that skipped or failed, when there may be no
        // folder to remove.
        if (!work.empty()) fs::remove_all(work);
    }

    // Entry ids by file name, found through the search.
    std::map<std::string, std::string> idsByName(const std::string& cookie,
                                                 const std::string& words) {
        std::map<std::string, std::string> ids;
        // The words are pasted into the JSON as they are, so they must contain no quote or
        // backslash. The tests search for a unique prefix, which keeps the answer to their own
        // files and well under 500 rows.
        const auto answer = search(cookie, R"({"query":")" + words + R"(","pagesize":500})");
        for (const auto& row : answer.at("rows").as_array()) {
            // Two entries of the same name would leave only one id here, so a test that adds a
            // second one has to get its id another way.
            ids[std::string(row.at("fname").as_string())] = std::string(row.at("id").as_string());
        }
        return ids;
    }

    // Posts a selection, by "id" or "query" fields, to the fixture's service. A non-zero `on` is
    // the port of another service, as LimitedArchiveTest uses.
    HttpResponse archive(const std::string& cookie, const Fields& fields, unsigned short on = 0) {
        return postForm(on != 0 ? on : port(), "/api/archive", fields, cookie);
    }

    fs::path save(const std::string& body) {
        const fs::path file = work / (uniqueName("a") + ".zip");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a reader opens it. Binary mode keeps the bytes untouched.
        std::ofstream(file, std::ios::binary) << body;
        return file;
    }

    // The failure message shows just the first 200 characters, because the bulk statements run to
    // many rows.
    std::string sql(const std::string& statement) {
        std::string out;
        EXPECT_TRUE(runSql(testDb()->dir, statement, &out)) << statement.substr(0, 200);
        return out;
    }
    // A hand edit of the catalogue: see editCatalogue.
    std::string edit(const std::string& statements) {
        std::string out;
        EXPECT_TRUE(editCatalogue(testDb()->dir, statements, &out)) << statements.substr(0, 200);
        return out;
    }

    fs::path work;
};

TEST_F(BulkTest, SelectionBecomesOneStoredZipWithNamesAsUploaded) {
    const std::string cookie = newUser("arc");
    const std::string t = uniqueName("t");
    const std::map<std::string, std::string> files = {
        {t + "/a.txt", std::string(3000, 'a') + "end"},
        {t + "/子目录/中文 名称.txt", "中文内容\n"},
        {t + "/empty.txt", ""},
        {"D:\\" + t + "\\win.txt", "from windows"},
        {t + "/dup.txt", "lower"},
        {t + "/DUP.txt", "upper"},
        {t + "/gone.txt", "removed behind the catalogue's back"},
    };
    for (const auto& [name, content] : files) {
        ASSERT_EQ(upload(cookie, name, content).at("message"), "上传成功") << name;
    }
    // Takes away the stored bytes and leaves the catalogue row, so the id is still found but has
    // nothing to pack. It must end up in the list and not as an entry. The stored file is named by
    // the MD5 of its name, inside a folder for the year.
    fs::remove(service().storageRoot() / currentYearHash() / platform::md5Hex(t + "/gone.txt"));
    auto ids = idsByName(cookie, t);
    ASSERT_EQ(ids.size(), files.size());

    // The same name once more, uploaded in another year: another entry.
    const std::string year = platform::md5Hex("2001");
    // The same name gives the same hash as this year's upload; only the year folder keeps the two
    // files apart.
    const std::string hash = platform::md5Hex(t + "/a.txt");
    fs::create_directories(service().storageRoot() / year);
    std::ofstream(service().storageRoot() / year / hash, std::ios::binary) << "older a";
    // LAST_INSERT_ID belongs to the connection, so the insert, the select that returns the new id
    // and the reindex call go together in one batch.
    const std::string older = edit(
        "INSERT INTO files (name, path, link, uploader) VALUES ('" + t + "/a.txt', './" +
        kStorageDir + "/" + year + "/" + hash + "', '/" + kDownloadPrefix + "/" + year + "/" +
        hash + "', 'admin'); SELECT LAST_INSERT_ID(); CALL p_files_reindex(LAST_INSERT_ID());");

    Fields selection;
    // The map hands out ids in byte order of the names, so DUP.txt comes before dup.txt and keeps
    // its name, while the later one becomes "dup (2).txt".
    for (const auto& [name, id] : ids) selection.emplace_back("id", id);
    // The older one last, so it is the one that gets the number; an unknown id
    // and a repeat change nothing but the list.
    selection.emplace_back("id", older.substr(0, older.find('\n')) + ",999999999999");
    // empty.txt is now selected twice and must still give a single entry; the count below would be
    // one too high otherwise.
    selection.emplace_back("id", ids.at(t + "/empty.txt"));
    const auto answer = archive(cookie, selection);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "application/zip");
    EXPECT_EQ(answer.header("Content-Disposition").rfind("attachment; filename=\"varnelo-", 0), 0u);
    // No length is announced for an archive. A client has to rely on the end of the transfer, as
    // LargeArchiveTest does when it reads up to the close.
    EXPECT_EQ(answer.header("Content-Length"), "");

    const fs::path zip = save(answer.body);
    const auto entries = readArchive(zip);
    std::map<std::string, std::string> expected = {
        {t + "/a.txt", files.at(t + "/a.txt")},
        {t + "/a (2).txt", "older a"},
        {t + "/子目录/中文 名称.txt", "中文内容\n"},
        {t + "/empty.txt", ""},
        {t + "/win.txt", "from windows"},
        // The selection went in name order, upper case first.
        {t + "/DUP.txt", "upper"},
        {t + "/dup (2).txt", "lower"},
    };
    // Eight known files were selected, the seven uploads and the older a.txt. Without gone.txt
    // that leaves seven entries, and the extra one is the list.
    ASSERT_EQ(entries.size(), expected.size() + 1);
    for (const auto& [name, content] : expected) {
        ASSERT_TRUE(entries.count(name)) << name;
        EXPECT_EQ(entries.at(name).sha256, sha256Hex(content)) << name;
        // Method 0 means the bytes lie in the archive as they are, which is what this service's
        // configuration gives; LimitedArchiveTest covers deflate.
        EXPECT_EQ(entries.at(name).method, 0) << name << " stored, not compressed";
    }
    // Without the UTF-8 flag a reader may take the name for the old DOS code page and extract it
    // garbled.
    EXPECT_TRUE(entries.at(t + "/子目录/中文 名称.txt").utf8);
    const std::string list = entryText(zip, kMissingList);
    // Each line of the list is a name, a tab and the reason. An unknown id has no name to show, so
    // "#" and the number stand in its place.
    EXPECT_NE(list.find(t + "/gone.txt\t文件不存在\n"), std::string::npos) << list;
    EXPECT_NE(list.find("#999999999999\t没有这个文件\n"), std::string::npos) << list;
}

TEST_F(BulkTest, ThousandEntriesAndOneTooMany) {
    const std::string cookie = adminCookie();
    const std::string t = uniqueName("k");
    const std::string year = platform::md5Hex("2002");
    fs::create_directories(service().storageRoot() / year);
    // In statements of 200 rows: one argument of the client stays under the
    // system's limit for a single argument.
    for (int batch = 0; batch < 5; ++batch) {
        // Each batch writes its own range, so batch 3 covers f600 to f799, with the stored file
        // written beside each row.
        std::string insert = "INSERT INTO files (name, path, link, uploader) VALUES ";
        for (int i = batch * 200; i < (batch + 1) * 200; ++i) {
            const std::string name = t + "/f" + std::to_string(i) + ".txt";
            const std::string hash = platform::md5Hex(name);
            std::ofstream(service().storageRoot() / year / hash) << "content " << i << "\n";
            // The first row of every statement, where i % 200 is 0, goes without the leading
            // comma.
            insert += std::string(i % 200 ? "," : "") + "('" + name + "', './" + kStorageDir + "/" +
                      year + "/" + hash + "', '/" + kDownloadPrefix + "/" + year + "/" + hash +
                      "', 'admin')";
        }
        edit(insert);
    }
    // Reads the ids back one per line. The unique prefix in the LIKE keeps rows of other tests
    // out.
    std::istringstream idList(
        sql("SELECT id FROM files WHERE name LIKE '" + t + "/%' ORDER BY id"));
    Fields selection;
    std::string ids;
    for (std::string id; std::getline(idList, id);) {
        selection.emplace_back("id", id);
        // The same ids are collected as a comma list for the DELETE at the end of the test.
        ids += (ids.empty() ? "" : ",") + id;
    }
    // Exactly the number that is still accepted; the request further down adds one more and must
    // be refused.
    ASSERT_EQ(selection.size(), 1000u);

    const auto answer = archive(cookie, selection);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto entries = readArchive(save(answer.body));
    EXPECT_EQ(entries.size(), 1000u) << "no list of missing files when none is missing";
    EXPECT_EQ(entries.at(t + "/f999.txt").sha256, sha256Hex("content 999\n"));

    // The 1001st id. The refusal has to name the count that was asked for, and come as plain text
    // instead of a broken or shortened archive.
    selection.emplace_back("id", "1");
    const auto refused = archive(cookie, selection);
    EXPECT_EQ(refused.status, 413u);
    EXPECT_NE(refused.body.find("1001"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    // Written by hand, they have no search rows: they leave with the test,
    // by their ids: a match on the name would read, and lock, every entry.
    edit("DELETE FROM files WHERE id IN (" + ids + ")");
}

TEST_F(BulkTest, WhoMayNotDownloadGetsNothing) {
    const std::string cookie = newUser("arcno");
    const std::string t = uniqueName("n");
    ASSERT_EQ(upload(cookie, t + ".txt", "secret").at("message"), "上传成功");
    const std::string id = idsByName(cookie, t).at(t + ".txt");
    // An absent cookie and one that does not verify must get the same status and the same text.
    const struct {
        std::string cookie;
        const char* what;
    } strangers[] = {
        {"", "no cookie"},
        {"mysession=forged", "a cookie not signed with the key"},
    };
    for (const auto& s : strangers) {
        // Both ways to name files are tried, by id and by search, so that neither route gets past
        // the check on the user.
        for (const Fields& fields : {Fields{{"id", id}}, Fields{{"query", t}}}) {
            const auto answer = archive(s.cookie, fields);
            EXPECT_EQ(answer.status, 403u) << s.what;
            EXPECT_EQ(answer.body, "权限不足!") << s.what;
        }
    }
    // A valid user this time, with a field of nothing but blanks and a comma. It yields no id and
    // is answered as an empty selection, not with an empty archive.
    const auto nothing = archive(cookie, {{"id", " , "}});
    EXPECT_EQ(nothing.status, 400u);
    EXPECT_EQ(nothing.body, "请选择文件");
}

// `n` counts pieces and not bytes: times(86, "中") is 258 bytes long, since the character takes
// three in UTF-8.
std::string times(std::size_t n, const std::string& piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Why `name` (an entry's or an extracted file's, "/" between folders) is
// not one every extractor writes as it is: a component over 255 bytes, or a
// control character (C0, DEL, C1). Empty when it is.
std::string unwritable(const std::string& name) {
    std::size_t start = 0;
    // One turn for each component between slashes. The length is checked before the loop ends, so
    // the last component, which has no slash behind it, is measured too.
    for (;;) {
        const auto slash = name.find('/', start);
        const std::size_t end = slash == std::string::npos ? name.size() : slash;
        if (end - start > 255) return std::to_string(end - start) + "-byte component";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // In UTF-8 a C1 control is the byte C2 followed by 80 to 9F. The pair has to be tested
        // together, because bytes in that range also occur inside ordinary characters: 😀 is F0 9F
        // 98 80.
        const bool c1 = c == 0xC2 && i + 1 < name.size() &&
                        static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return "control character at byte " + std::to_string(i);
    }
    return {};
}

// The files under `root` by their path below it, with the SHA-256 of their
// bytes.
std::map<std::string, std::string> extractedFiles(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders are left out, so the result has the same shape as the map of archive entries and
        // the two can be compared directly.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[fs::relative(entry.path(), root).string()] = sha256Hex(bytes.str());
    }
    return files;
}

// Names an attacker uploads so that the archive of them cannot be extracted
// whole: components past the file systems' 255 bytes (in characters of one,
// three and four bytes, in a folder, in a dot file, two alike in their first
// 300 bytes), control characters, and a file named like another entry's
// folder. unzip, bsdtar and Python's extractall each extract the archive
// whole, into the same files with the same bytes.
TEST_F(BulkTest, NamesAtTheFileSystemsLimitsExtractWholeWithEveryReader) {
    const std::string cookie = newUser("arclim");
    const std::string t = uniqueName("lim");
    struct Upload {
        std::string name;
        // The entry's name: `start` alone, or `start`, "~", 8 hex digits, `end`.
        std::string start;
        // What follows the hash: the extension, or the rest of the path when it is a folder that
        // was shortened.
        std::string end;
        // True when a component was too long, so the entry's name carries a hash and can be
        // checked only in parts.
        bool cut;
    };
    // 251 letters and ".txt" make 255 bytes, the longest component that must pass unchanged.
    const std::string at255 = times(251, "k") + ".txt";
    // A shortened component spends 9 bytes on "~" and the hash, plus its extension. With ".pdf"
    // 242 of 255 bytes remain, room for 80 whole "中" (240 bytes); with ".bin" 60 of the four-byte
    // 😀 fit. A folder has no extension and keeps 246 letters. Numbering needs room as well: 247
    // "K", " (2)" and ".TXT" are 255 again. Each control character turns into one "_", also the
    // two-byte C2 85.
    const std::vector<Upload> uploads = {
        {t + "/" + at255, t + "/" + at255, "", false},
        // The same name to a case-insensitive file system: numbered, and
        // still 255 bytes.
        {t + "/" + times(251, "K") + ".TXT", t + "/" + times(247, "K") + " (2).TXT", "", false},
        {t + "/" + times(300, "L") + ".txt", t + "/" + times(242, "L"), ".txt", true},
        {t + "/" + times(86, "中") + ".pdf", t + "/" + times(80, "中"), ".pdf", true},
        {t + "/" + times(70, "😀") + ".bin", t + "/" + times(60, "😀"), ".bin", true},
        {t + "/" + times(300, "p") + "1.txt", t + "/" + times(242, "p"), ".txt", true},
        {t + "/" + times(300, "p") + "2.txt", t + "/" + times(242, "p"), ".txt", true},
        {t + "/" + times(300, "d") + "/inner.txt", t + "/" + times(246, "d"), "/inner.txt", true},
        {t + "/." + times(300, "x"), t + "/." + times(245, "x"), "", true},
        {t + "/ctl\x01\x1b[1m\x7f\xc2\x85\t.txt", t + "/ctl__[1m___.txt", "", false},
        {t + "/docs", t + "/docs", "", false},
        {t + "/docs/a.txt", t + "/docs (2)/a.txt", "", false},
    };
    Fields selection;
    // Every content includes the upload's name, so its digest is unique and leads from an entry
    // back to its upload, even where the test cannot foretell the entry's name. The pointers refer
    // to `uploads`, which does not change.
    std::map<std::string, const Upload*> byDigest;
    for (const auto& u : uploads) {
        const std::string content = "content of " + u.name;
        ASSERT_EQ(upload(cookie, u.name, content).at("message"), "上传成功")
            << ::testing::PrintToString(u.name);
        byDigest[sha256Hex(content)] = &u;
    }
    const auto ids = idsByName(cookie, t);
    // The selection follows the table and not the sorted map, because the one that comes first
    // keeps its name: the "k" name before its upper-case twin, and the file docs before the folder
    // docs, which becomes "docs (2)".
    for (const auto& u : uploads) {
        ASSERT_TRUE(ids.count(u.name)) << ::testing::PrintToString(u.name);
        selection.emplace_back("id", ids.at(u.name));
    }
    const auto answer = archive(cookie, selection);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const fs::path zip = save(answer.body);

    const auto entries = readArchive(zip);
    // The two names that share 300 letters "p" are cut to the same start, so they count as two
    // entries only if their hashes differ.
    ASSERT_EQ(entries.size(), uploads.size()) << "no list of missing files";
    std::map<std::string, std::string> expected;  // name -> SHA-256
    for (const auto& [name, entry] : entries) {
        EXPECT_EQ(unwritable(name), "") << ::testing::PrintToString(name);
        expected[name] = entry.sha256;
        ASSERT_TRUE(byDigest.count(entry.sha256)) << name;
        const Upload& u = *byDigest.at(entry.sha256);
        if (!u.cut) {
            EXPECT_EQ(name, u.start);
            continue;
        }
        // Position of the first hash digit, just behind the "~". With 242 letters and a unique
        // prefix in front, everything before it is `start` and the "~".
        const std::size_t hash = u.start.size() + 1;
        EXPECT_EQ(name.size(), hash + 8 + u.end.size()) << name;
        EXPECT_EQ(name.substr(0, hash), u.start + "~") << name;
        EXPECT_EQ(name.substr(hash, 8).find_first_not_of("0123456789abcdef"), std::string::npos)
            << name;
        EXPECT_EQ(name.substr(hash + 8), u.end) << name;
    }

    const std::string file = "'" + zip.string() + "'";
    const struct {
        const char* reader;
        std::string command;  // {dir}: where it extracts to
    } readers[] = {
        {"unzip", "unzip -qq " + file + " -d '{dir}'"},
        {"bsdtar", "bsdtar -xf " + file + " -C '{dir}'"},
        {"zipfile.extractall",
         "python3 " VARNELO_SOURCE_DIR "/tests/api/zip_check.py " + file + " --extract '{dir}'"},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.reader);
        // A folder for each reader, so files left by one cannot hide what another failed to write.
        const fs::path dir = work / r.reader;
        fs::create_directories(dir);
        std::string command = r.command;
        command.replace(command.find("{dir}"), 5, dir.string());
        // A UTF-8 locale, as the people who extract these have.
        EXPECT_EQ(run("LC_ALL=C.UTF-8 " + command + " >/dev/null 2>&1"), 0) << command;
        // Compares names and digests as a whole: a file that is missing, renamed, overwritten by
        // another or extra makes the maps differ.
        EXPECT_EQ(extractedFiles(dir), expected);
    }
}

// A service of its own with small limits and deflate.
class LimitedArchiveTest : public BulkTest {
protected:
    void SetUp() override {
        BulkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto db = testDb();
        ServiceProcess::Options options;
        // The second service works on the same database with the same session key, so the tests
        // use cookies from newUser on it as well. It accepts at most 3 files and 100 bytes per
        // archive, few enough to pass with tiny uploads.
        options.config =
            std::string(R"({"Host":"127.0.0.1","Port":"{port}","OpsAddress":"","SessionKey":")") +
            kTestSessionKey + R"(","Db":{"Host":"127.0.0.1","Port":")" + db->port +
            R"(","User":"varnelo","Password":")" + db->password +
            R"(","Db":"varnelo"},"Archive":{"MaxFiles":"3","MaxBytes":"100","CompressionLevel":"6"}})";
        limited = std::make_unique<ServiceProcess>(options);
        ASSERT_TRUE(limited->start()) << limited->readStderr();
    }

    // Uploads through the port of the limited service, so the file is stored by the same process
    // that will be asked to pack it.
    void uploadThere(const std::string& cookie, const std::string& name,
                     const std::string& content) {
        HttpRequest request;
        request.method = "POST";
        request.target = "/api/upload";
        request.headers = {{"Content-Type", "multipart/form-data; boundary=b0undary"},
                           {"Cookie", cookie}};
        request.body = multipartBody({{"file", content, name, true}}, "b0undary");
        const auto answer = send(limited->port(), request);
        // ASSERT_NE ends only this helper. The test itself goes on, with the failure recorded.
        ASSERT_NE(answer.body.find("上传成功"), std::string::npos) << answer.body;
    }

    std::unique_ptr<ServiceProcess> limited;
};

TEST_F(LimitedArchiveTest, SearchHitsUpToTheLimitsAndDeflateWhenConfigured) {
    const std::string cookie = newUser("lim");
    const std::string t = uniqueName("s");
    // Four files of 4 bytes are 16 bytes in all, so only the limit on the number of files can
    // refuse them.
    for (int i = 0; i < 4; ++i) uploadThere(cookie, t + "-four-" + std::to_string(i), "tiny");
    uploadThere(cookie, t + "-big-1", std::string(60, 'x'));
    uploadThere(cookie, t + "-big-2", std::string(60, 'y'));

    // Each case trips one limit or none. The two big files are 2 of 3 allowed, but 120 of 100
    // bytes; one of them alone, at 60 bytes, passes. The four ids in one field are counted singly,
    // and the text tells a selection from a search.
    const struct {
        Fields fields;
        unsigned status;
        const char* said;
    } cases[] = {
        {{{"query", t + "-four"}}, 413, "搜索结果共 4 个文件"},
        {{{"query", t}}, 413, "搜索结果共 6 个文件"},
        {{{"id", "1,2,3,4"}}, 413, "所选 4 个文件"},
        {{{"query", t + "-big"}}, 413, "too many bytes"},
        {{{"query", t + "-big-2"}}, 200, ""},
    };
    for (const auto& c : cases) {
        const auto answer = archive(cookie, c.fields, limited->port());
        EXPECT_EQ(answer.status, c.status) << c.fields.front().second << ": " << answer.body;
        if (c.status != 200) {
            EXPECT_NE(answer.body.find(c.said), std::string::npos) << answer.body;
            continue;
        }
        const auto entries = readArchive(save(answer.body));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.begin()->first, t + "-big-2");
        EXPECT_EQ(entries.begin()->second.sha256, sha256Hex(std::string(60, 'y')));
        // Method 8 is deflate, and the digest above shows that it unpacks to the original bytes.
        EXPECT_EQ(entries.begin()->second.method, 8) << "deflated at the configured level";
    }
}

// The service's open descriptors and peak resident memory, from /proc.
std::vector<std::string> openFiles(int pid) {
    std::vector<std::string> out;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may be closed between the listing and this call. The error is swallowed and
        // an empty string takes its place, so the count still includes it.
        std::error_code ec;
        out.push_back(fs::read_symlink(fd.path(), ec).string());
    }
    return out;
}

// VmHWM is the highest resident size since the process started, so it also covers a peak that was
// over before the test looked.
std::uint64_t peakResidentKib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // stoull skips the blanks after the label and stops at the unit, which the kernel gives as
        // kB.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// A stored file of `size` bytes that takes no room: a hole with a few
// non-zero bytes at known places.
// VARNELO_ARCHIVE_BIG_BYTES sets the size (5368709120 for 5 GiB).
class LargeArchiveTest : public BulkTest {
protected:
    void SetUp() override {
        BulkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char* wanted = std::getenv("VARNELO_ARCHIVE_BIG_BYTES");
        // The default is 4 GiB and 1 MiB, just past what 32-bit ZIP fields hold. A size from the
        // environment must exceed 4 GiB + 8 bytes, or the middle marker would fall on or after the
        // last byte.
        size = wanted != nullptr ? std::stoull(wanted) : (std::uint64_t{4} << 30U) + (1U << 20U);
        cookie = adminCookie();
        const std::string t = uniqueName("big");
        // Uploaded with a single byte and enlarged on disk afterwards, so nothing large has to be
        // sent. The archive must therefore go by the size of the stored file.
        ASSERT_EQ(upload(cookie, t + "/big.bin", "x").at("message"), "上传成功");
        ASSERT_EQ(upload(cookie, t + "/after.txt", "after the big one").at("message"), "上传成功");
        big = service().storageRoot() / currentYearHash() / platform::md5Hex(t + "/big.bin");
        const int fd = ::open(big.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Growing the file this way adds a hole that reads as zeros and takes no disk blocks.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto& [offset, byte] : markers()) {
            ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        }
        ::close(fd);
        const auto ids = idsByName(cookie, t);
        bigName = t + "/big.bin";
        // A ready form body, because request() writes its HTTP by hand. The big file is named
        // first, so after.txt starts beyond 4 GiB in the archive and needs a 64-bit offset.
        selection = "id=" + ids.at(t + "/big.bin") + "&id=" + ids.at(t + "/after.txt");
        afterName = t + "/after.txt";
    }

    std::vector<std::pair<std::uint64_t, char>> markers() const {
        // The first byte, one past 4 GiB and the last. An offset cut to 32 bits would turn 4 GiB +
        // 7 into 7, where there is a zero and not 'M'.
        return {{0, 'B'}, {(std::uint64_t{4} << 30U) + 7, 'M'}, {size - 1, 'E'}};
    }

    // Sends the archive request as HTTP/1.0, so the body is the raw bytes up
    // to the close; the connection's descriptor.
    int request() {
        const int fd = connectLoopback(port());
        const std::string head = "POST /api/archive HTTP/1.0\r\nHost: x\r\nCookie: " + cookie +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: " +
                                 std::to_string(selection.size()) + "\r\n\r\n" + selection;
        // MSG_NOSIGNAL turns a connection closed early into a failed send instead of a SIGPIPE
        // that would end the whole test program.
        EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        // The descriptor passes to the caller, who closes it after the answer or in the middle of
        // it.
        return fd;
    }

    std::uint64_t size = 0;
    std::string cookie;
    // Path of the stored file, which the test of a leaving client looks for among the service's
    // open descriptors.
    fs::path big;
    std::string bigName;
    std::string afterName;
    std::string selection;
};

TEST_F(LargeArchiveTest, PastFourGibTheArchiveIsZip64AndMemoryStaysSmall) {
#if defined(__SANITIZE_ADDRESS__)
    // What the sanitizers watch here is the code the smaller archives run;
    // reading 4 GiB under them (and with unzip, whose check alone takes about
    // 4 s a GiB) would cost CI a minute for nothing. The plain build runs it.
    GTEST_SKIP() << "the plain build streams the large archive";
#endif
    const int fd = request();
    ASSERT_GE(fd, 0);
    // Received into a file with holes where the bytes are zero, so the test
    // takes no more disk than the service does.
    const fs::path zip = work / "big.zip";
    const int out = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(1U << 20U);
    std::string header;
    std::uint64_t offset = 0;
    bool inBody = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        std::size_t from = 0;
        if (!inBody) {
            // The headers may arrive in several pieces, so they are collected until the blank line
            // shows up.
            header.append(buf.data(), static_cast<std::size_t>(n));
            const auto end = header.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            inBody = true;
            // Bytes behind the blank line already belong to the archive. They are written at
            // offset 0, and the loop then takes the next piece so that they are not written twice.
            const std::string rest = header.substr(end + 4);
            ASSERT_EQ(::pwrite(out, rest.data(), rest.size(), 0),
                      static_cast<ssize_t>(rest.size()));
            offset = rest.size();
            continue;
        }
        // Goes through the piece in blocks of 4096 bytes and writes only those with a non-zero
        // byte. Skipped blocks stay holes, and `offset` still advances by the whole piece, so
        // later blocks land in their right place.
        for (std::size_t at = from; at < static_cast<std::size_t>(n); at += 4096) {
            const std::size_t len = std::min<std::size_t>(4096, static_cast<std::size_t>(n) - at);
            static const std::vector<char> kZeros(4096, 0);
            if (std::memcmp(buf.data() + at, kZeros.data(), len) != 0) {
                ASSERT_EQ(::pwrite(out, buf.data() + at, len, static_cast<off_t>(offset + at)),
                          static_cast<ssize_t>(len));
            }
        }
        offset += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // Sets the full length in case the last blocks were zeros and never written.
    ASSERT_EQ(::ftruncate(out, static_cast<off_t>(offset)), 0);
    ::close(out);
    ASSERT_EQ(header.rfind("HTTP/1.0 200", 0), 0u) << header.substr(0, 200);
    // The entry is stored, so its bytes alone are `size`; the headers, the second file and the
    // directory come on top.
    EXPECT_GT(offset, size);

    const std::uint64_t peakKib = peakResidentKib(service().pid());
    std::printf("archive of %llu bytes; service peak resident memory %llu KiB\n",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(peakKib));
    // 64 MiB against an archive of over 4 GiB: a service that gathered the archive, or even a
    // small part of it, in memory would go past this.
    EXPECT_LT(peakKib, 64U * 1024U);

    std::string probes;
    for (const auto& [at, byte] : markers()) probes += " --probe " + std::to_string(at);
    // Hashing 4 GiB is spared. The big entry is judged by its size and the three probed bytes, the
    // small one still by its digest.
    const auto entries = readArchive(zip, "--no-hash" + probes);
    ASSERT_EQ(entries.size(), 2u);
    const Entry& e = entries.at(bigName);
    EXPECT_EQ(e.size, size);
    for (const auto& [at, byte] : markers()) EXPECT_EQ(e.probes.at(std::to_string(at)), byte);
    EXPECT_EQ(entries.at(afterName).sha256, sha256Hex("after the big one"));
}

TEST_F(LargeArchiveTest, AClientThatLeavesHalfWayReleasesEverything) {
    // Taken before the request, as the level the service has to return to.
    const auto before = openFiles(service().pid()).size();
    const int fd = request();
    ASSERT_GE(fd, 0);
    std::vector<char> buf(1U << 20U);
    std::uint64_t got = 0;
    // 64 MiB is a small part of the big file, so the service is still busy with it when the test
    // stops reading.
    while (got < (64U << 20U)) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::uint64_t>(n);
    }
    bool bigOpen = false;
    // /proc shows a file by its absolute path, so the stored path is made absolute before the
    // comparison.
    for (const auto& file : openFiles(service().pid())) bigOpen |= file == fs::absolute(big);
    EXPECT_TRUE(bigOpen) << "the stream was under way";
    ::close(fd);

    // The writer notices at its next write; the file, the socket and the
    // worker are given back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool stillOpen = false;
        const auto files = openFiles(service().pid());
        for (const auto& file : files) stillOpen |= file == fs::absolute(big);
        // One way out for both outcomes: once all is released the two expectations pass, and after
        // ten seconds the same lines report what is still held.
        if ((!stillOpen && files.size() <= before) || std::chrono::steady_clock::now() > deadline) {
            EXPECT_FALSE(stillOpen);
            // Not an exact match, since descriptors that were open at the first count may have
            // been closed since.
            EXPECT_LE(files.size(), before);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // An unknown id alone is still answered with 200, so this asks for a full round through the
    // archive route without needing a file.
    const auto again = archive(cookie, {{"id", "999999999999"}});
    EXPECT_EQ(again.status, 200u) << "the service goes on serving";
}

TEST_F(BulkTest, RemovalOfAMixedSelectionMatchesSingleRemovals) {
    std::string mine;
    const std::string user = newUser("rm", "user", &mine);
    const std::string admin = adminCookie();
    const std::string t = uniqueName("r");
    for (const char* n : {"u1", "u2", "u3"})
        ASSERT_EQ(upload(user, t + n, n).at("message"), "上传成功");
    for (const char* n : {"a1", "a2"}) ASSERT_EQ(upload(admin, t + n, n).at("message"), "上传成功");
    auto ids = idsByName(admin, t);
    ASSERT_EQ(ids.size(), 5u);
    // Looks up ids gathered before any removal, so a file that is already gone can still be named
    // in a later round.
    const auto id = [&](const char* n) { return ids.at(t + n); };
    const fs::path dir = service().storageRoot() / currentYearHash();
    // Asks the disk and not the service: a removal has to take the stored file away along with the
    // catalogue row.
    const auto stored = [&](const char* n) { return fs::exists(dir / platform::md5Hex(t + n)); };

    // The order of the rounds matters. The user's round removes u1, and the administrator's round
    // counts on that when it expects u1 to be refused.
    const struct {
        std::string cookie;
        std::vector<std::string> selection;
        std::vector<std::string> removed;
        std::map<std::string, std::string> refused;
    } rounds[] = {
        // A user: own files go, others' and unknown ids are refused as one by one.
        {user,
         {id("u1"), id("a1"), "999999999999", "abc", id("u2")},
         {id("u1"), id("u2")},
         {{id("a1"), "权限不足"}, {"999999999999", "文件可能不存在"}, {"abc", "文件可能不存在"}}},
        // An administrator: anyone's files; one already removed is refused.
        {admin,
         {id("a1"), id("u3"), id("u1")},
         {id("a1"), id("u3")},
         {{id("u1"), "文件可能不存在"}}},
    };
    for (const auto& round : rounds) {
        Fields fields;
        for (const auto& i : round.selection) fields.emplace_back("id", i);
        const auto answer = post("/api/delfiles", fields, round.cookie);
        // One refusal is enough for the state to be a failure, although the other files of the
        // same request were removed.
        EXPECT_EQ(answer.at("state"), "失败") << boost::json::serialize(answer);
        std::vector<std::string> removed;
        for (const auto& item : answer.at("removed").as_array()) {
            removed.emplace_back(item.at("id").as_string());
            EXPECT_EQ(item.at("message"), "删除文件成功");
        }
        // Compared as lists, so the removed ids must come in the order of the selection. The
        // refused ones are compared by id, whatever their order.
        EXPECT_EQ(removed, round.removed);
        std::map<std::string, std::string> refused;
        for (const auto& item : answer.at("refused").as_array()) {
            refused[std::string(item.at("id").as_string())] = item.at("message").as_string();
        }
        EXPECT_EQ(refused, round.refused);
        // Each refusal is what a single removal says about the same id now.
        for (const auto& [i, message] : round.refused) {
            // These ids were just refused, so asking again removes nothing, and both routes are
            // judged against the same state of the catalogue.
            EXPECT_EQ(post("/api/delfile", {{"id", i}}, round.cookie).at("message"),
                      message.c_str())
                << i;
        }
    }
    for (const char* n : {"u1", "u2", "u3", "a1"}) EXPECT_FALSE(stored(n)) << n;
    // a2 was in neither round and must have survived both.
    EXPECT_TRUE(stored("a2"));

    // With nothing refused the state is a success, and the message gives the number removed.
    const auto all = post("/api/delfiles", {{"id", id("a2")}}, admin);
    EXPECT_EQ(all.at("state"), "成功");
    EXPECT_EQ(all.at("message"), "删除 1 个文件");
    // Without a cookie the answer is about the login, even though a2 no longer exists; the file is
    // not mentioned.
    EXPECT_EQ(post("/api/delfiles", {{"id", id("a2")}}, "").at("message"), "请重新登录");
    EXPECT_EQ(post("/api/delfiles", {}, admin).at("message"), "请选择文件");
}

}  // namespace
