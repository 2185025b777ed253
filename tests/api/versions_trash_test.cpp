// Versions and the trash against the real binary and the test catalogue: a
// re-upload keeps what it replaces, a removal (single or bulk) keeps the
// entry and its bytes until it is restored or deleted for good, and the
// contract's answers stay what they were.
#include "platform/codec/crypto.h"
#include "platform/codec/sha256.h"
#include "support/api.h"
#include "support/catalogue_routes.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace catalogue_routes;
namespace fs = std::filesystem;

// Drives a running service over HTTP and checks each outcome against the JSON answer, the
// catalogue's rows and the blobs in the storage root's ".kept" folder. Most tests share the
// KeptTest fixture and keep apart through fresh users and unique names, while the retention and
// contract-only tests build an OwnCatalogue, a separate database with its own service. The usual
// path is upload, re-upload to make a version, then removal to the trash, with the ids read from
// one answer feeding the next request. An entry's id has to be looked up before its removal,
// because search no longer finds it afterwards. The exact blob counts hold only while nothing else
// writes to the same storage root.
platform::Sha256::Digest digestOf(const std::string& bytes) {
    platform::Sha256 hash;
    hash.update(bytes);
    return hash.digest();
}

// The slashes are added here, so neither part may bring its own: "ab" and "cd" give "/" +
// kDownloadPrefix + "/ab/cd".
std::string prefixed(const std::string& fpath, const std::string& fname) {
    return std::string("/") + kDownloadPrefix + "/" + fpath + "/" + fname;
}

// Helpers that look at one entry from several sides: its current file on disk, its download link,
// its versions and its place in the trash.
class KeptTest : public CatalogueTest {
protected:
    // Where the current bytes of a name lie. Nothing but the name and currentYearHash() enters the
    // path, so a re-upload under the same name lands on the same file.
    fs::path storedOf(const std::string& name) {
        return service().storageRoot() / currentYearHash() / platform::md5Hex(name);
    }
    // Built from the same two parts as storedOf, so an entry restored under another name is
    // reached through another link.
    std::string linkOf(const std::string& name) {
        return prefixed(currentYearHash(), platform::md5Hex(name));
    }
    // The blobs under the storage root's kept folder.
    std::set<std::string> keptFiles() {
        std::set<std::string> out;
        const fs::path dir = service().storageRoot() / ".kept";
        // directory_iterator throws on a missing folder, so a folder that does not exist yet
        // counts as holding no blobs.
        if (!fs::exists(dir)) return out;
        for (const auto& entry : fs::directory_iterator(dir)) {
            out.insert(entry.path().filename().string());
        }
        return out;
    }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After
    // a failed answer the caller goes on with whatever object came back.
    boost::json::object versions(const std::string& id, const std::string& cookie) {
        auto answer = post("/api/versions/list", {{"id", id}}, cookie);
        EXPECT_EQ(answer.at("state"), "成功") << serialize(answer);
        return answer;
    }
    // Returns the whole response, since callers check the status and headers as well as the body.
    HttpResponse fetch(const std::string& target, const std::string& cookie) {
        return get(port(), target, {{"Cookie", cookie}});
    }
    // On a failed download this returns the error's body, so the caller's comparison with the
    // expected bytes fails too.
    std::string versionBytes(std::int64_t version, const std::string& cookie) {
        const auto answer = fetch("/api/versions/download?id=" + std::to_string(version), cookie);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return answer.body;
    }
    // The entry of `name` in the trash list of `cookie`, or null.
    boost::json::object trashed(const std::string& name, const std::string& cookie,
                                const std::string& all = "") {
        // An empty "all" asks for the caller's own entries and "1" for everyone's. The page size
        // is set high because only this one page is searched, and an entry beyond it would look
        // absent.
        const auto list = post("/api/trash/list", {{"all", all}, {"pagesize", "500"}}, cookie);
        EXPECT_EQ(list.at("state"), "成功") << serialize(list);
        for (const auto& row : list.at("rows").as_array()) {
            // Returned as a copy, because the list it sits in ends with this function.
            if (text(row.at("name")) == name) return row.as_object();
        }
        // An empty object stands for no match, which callers test with empty().
        return {};
    }
};

// Re-upload → the previous bytes download as a version; restoring it swaps
// the two; each step is in the activity log.
TEST_F(KeptTest, ReuploadKeepsTheReplacedBytesAndRestoreSwapsThem) {
    std::string account;
    // newUser writes the account's name through the pointer. The test needs it to check who is
    // recorded as uploader and replacer.
    const std::string cookie = newUser("ver", "user", &account);
    const std::string product = uniqueName("vp");
    const std::string name = uniqueName("main") + ".cpp";
    ASSERT_EQ(
        upload(cookie, name, "int one;", {{"product", product}, {"title", "first"}}).at("message"),
        "上传成功");
    // The unique product is the handle by which idOf finds this entry among everything else in the
    // catalogue.
    const std::string id = idOf(product, cookie);
    // A first upload replaces nothing, so there must be no version yet.
    ASSERT_TRUE(versions(id, cookie).at("rows").as_array().empty());
    ASSERT_EQ(upload(cookie, name, "int two = 2;", {{"title", "second"}}).at("message"),
              "上传成功");

    auto listed = versions(id, cookie);
    ASSERT_EQ(listed.at("rows").as_array().size(), 1u) << serialize(listed);
    // This is a reference into `listed`, which is assigned anew after the restore. What is needed
    // later, the version's id, is copied out before that.
    const auto& kept = listed.at("rows").as_array()[0].as_object();
    // "int one;" is 8 bytes, the size of the replaced content. The current "int two = 2;" is 12
    // and is reported separately as currentSize.
    EXPECT_EQ(kept.at("size"), 8);
    EXPECT_EQ(text(kept.at("uploader")), account);
    // Both names are the same account here, because one user made both uploads. The next test
    // tells the two roles apart.
    EXPECT_EQ(text(kept.at("replacedBy")), account);
    EXPECT_EQ(text(kept.at("sha256")), platform::digestHex(digestOf("int one;")));
    EXPECT_EQ(listed.at("mayChange"), true);
    EXPECT_EQ(listed.at("currentSize"), 12);
    const std::int64_t version = kept.at("id").as_int64();
    EXPECT_EQ(versionBytes(version, cookie), "int one;");
    EXPECT_EQ(fetch(linkOf(name), cookie).body, "int two = 2;");
    // Only the replaced bytes count. The current file lies under its year folder, outside ".kept".
    EXPECT_EQ(keptFiles().size(), 1u);

    // Restoring: the version becomes current, with its details; the
    // replaced bytes become a version in turn.
    EXPECT_EQ(serialize(post("/api/versions/restore", {{"id", std::to_string(version)}}, cookie)),
              R"({"state":"成功","code":"成功","message":"已恢复该版本"})");
    EXPECT_EQ(fetch(linkOf(name), cookie).body, "int one;");
    const auto details = post("/api/get-file-info", {{"id", id}}, cookie);
    // The re-upload had set the title to "second", so seeing "first" shows that the version
    // carries its own details and not just bytes.
    EXPECT_EQ(details.at("title"), "first");
    listed = versions(id, cookie);
    ASSERT_EQ(listed.at("rows").as_array().size(), 1u);
    const std::int64_t swapped = listed.at("rows").as_array()[0].at("id").as_int64();
    // The restored version's id is used up and the bytes it displaced get a new one, so an id held
    // by a client goes stale after a restore.
    EXPECT_NE(swapped, version);
    EXPECT_EQ(versionBytes(swapped, cookie), "int two = 2;");
    // The version restored is gone as a version.
    EXPECT_EQ(fetch("/api/versions/download?id=" + std::to_string(version), cookie).status, 404u);
    // The download's digest is the restored bytes'.
    EXPECT_EQ(fetch(linkOf(name), cookie).header("Repr-Digest"),
              platform::reprDigestValue(digestOf("int one;")));

    // Downloads are recorded in batches, some time after their answer.
    EXPECT_EQ(sqlValue("SELECT GROUP_CONCAT(action ORDER BY id) FROM activity WHERE file_id = " +
                       id + " AND outcome = 'ok' AND action <> 'download'"),
              "upload,re-upload,restore-version");

    // Deleting a version removes its bytes.
    EXPECT_EQ(post("/api/versions/delete", {{"id", std::to_string(swapped)}}, cookie).at("message"),
              "已删除该版本");
    EXPECT_TRUE(versions(id, cookie).at("rows").as_array().empty());
    // Row and blob must both go. A blob left here would have no row pointing to it any more.
    EXPECT_TRUE(keptFiles().empty());
}

// An administrator replacing a colleague's file: the owner stays, the
// version names who uploaded which bytes; others may read versions but
// neither restore nor delete them.
TEST_F(KeptTest, WhoMayReadRestoreAndDeleteVersions) {
    std::string owner;
    const std::string ownerCookie = newUser("vown", "user", &owner);
    const std::string otherCookie = newUser("voth");
    const std::string product = uniqueName("vp");
    const std::string name = uniqueName("installer") + ".exe";
    ASSERT_EQ(upload(ownerCookie, name, "v1", {{"product", product}}).at("message"), "上传成功");
    const std::string id = idOf(product, ownerCookie);
    // A refused upload must not leave a version behind. The single row expected further down would
    // otherwise be two.
    EXPECT_EQ(upload(otherCookie, name, "stolen").at("message"), "权限不足，上传失败");
    ASSERT_EQ(upload(adminCookie(), name, "v2 by admin").at("message"), "上传成功");

    const auto listed = versions(id, otherCookie);
    EXPECT_EQ(listed.at("mayChange"), false);
    // The uploader of the current bytes is tracked apart from the entry's owner: the administrator
    // is named here, while the details below still name the owner.
    EXPECT_EQ(text(listed.at("currentUploader")), kAdminAccount);
    ASSERT_EQ(listed.at("rows").as_array().size(), 1u);
    const auto version = listed.at("rows").as_array()[0].at("id").as_int64();
    EXPECT_EQ(text(listed.at("rows").as_array()[0].at("uploader")), owner);
    EXPECT_EQ(versionBytes(version, otherCookie), "v1");
    // The entry still belongs to its owner.
    EXPECT_EQ(text(post("/api/get-file-info", {{"id", id}}, ownerCookie).at("uploader")), owner);

    // Both refusals must leave the version in place, since the owner restores the same id at the
    // end of the test.
    for (const char* route : {"/api/versions/restore", "/api/versions/delete"}) {
        EXPECT_EQ(post(route, {{"id", std::to_string(version)}}, otherCookie).at("message"),
                  "权限不足")
            << route;
    }
    struct Case {
        std::string id;
        unsigned status;
    };
    // Zero, a non-number and an empty id all get the plain 404 of an unknown version, not a server
    // error.
    for (const Case& c : std::vector<Case>{{"0", 404}, {"x", 404}, {"", 404}}) {
        EXPECT_EQ(fetch("/api/versions/download?id=" + c.id, otherCookie).status, c.status) << c.id;
    }
    // Without a session the download answers with a bare 403 status, while the list route explains
    // itself in its JSON message.
    EXPECT_EQ(get(port(), "/api/versions/download?id=" + std::to_string(version), {}).status, 403u);
    EXPECT_EQ(post("/api/versions/list", {{"id", id}}, "").at("message"), "请重新登录");
    EXPECT_EQ(
        post("/api/versions/restore", {{"id", std::to_string(version)}}, ownerCookie).at("message"),
        "已恢复该版本");
    // The owner can put back their own bytes even though an administrator replaced them.
    EXPECT_EQ(fetch(linkOf(name), ownerCookie).body, "v1");
}

// Removal, single and bulk: the contract's answers are unchanged, the entry is
// gone from search, details and download, and the trash gives it back whole,
// versions included.
TEST_F(KeptTest, RemovedEntriesComeBackFromTheTrash) {
    std::string account;
    const std::string cookie = newUser("tr", "user", &account);
    const std::string product = uniqueName("tp");
    const std::string name = uniqueName("data") + ".xml";
    const std::string second = uniqueName("script") + ".sh";
    // The first upload sets the title and the second sends only a text. The checks below expect
    // both "t1" and "notes", so a re-upload keeps the details it does not mention.
    ASSERT_EQ(upload(cookie, name, "<a/>", {{"product", product}, {"title", "t1"}}).at("message"),
              "上传成功");
    ASSERT_EQ(upload(cookie, name, "<b/>", {{"text", "notes"}}).at("message"), "上传成功");
    const std::string secondProduct = uniqueName("tp");
    ASSERT_EQ(upload(cookie, second, "echo", {{"product", secondProduct}}).at("message"),
              "上传成功");
    // Mind the names: `id` is the second entry, removed through the bulk route, and `firstId` is
    // the one followed through the trash.
    const std::string id = idOf(secondProduct, cookie);
    const std::string firstId = idOf(product, cookie);

    EXPECT_EQ(serialize(post("/api/delfile", {{"id", firstId}}, cookie)),
              R"({"state":"成功","code":"成功","message":"删除文件成功"})");
    // The bulk route answers with a count even for a single id.
    const auto bulk = post("/api/delfiles", {{"id", id}}, cookie);
    EXPECT_EQ(bulk.at("message"), "删除 1 个文件") << serialize(bulk);
    for (const auto& p : {product, secondProduct}) {
        EXPECT_EQ(search(cookie, R"({"query":")" + p + R"("})").at("totalRows"), 0);
    }
    // Details of a removed entry come back with an empty name, so this checks the field and not
    // the state.
    EXPECT_EQ(post("/api/get-file-info", {{"id", firstId}}, cookie).at("name"), "");
    EXPECT_EQ(fetch(linkOf(name), cookie).status, 404u);
    // The bytes have left the download path and now count among the blobs in ".kept".
    EXPECT_FALSE(fs::exists(storedOf(name)));
    EXPECT_EQ(keptFiles().size(), 3u);  // two removed files and one version

    const auto row = trashed(name, cookie);
    // Has to be fatal: reading a member of the empty object with at() would throw.
    ASSERT_FALSE(row.empty());
    // One version, "<a/>", went along with the entry. The size is that of the current "<b/>", 4
    // bytes, without the version's.
    EXPECT_EQ(row.at("versions"), 1);
    EXPECT_EQ(row.at("size"), 4);
    EXPECT_EQ(text(row.at("removedBy")), account);
    EXPECT_EQ(row.at("title"), "t1");
    // Somebody else sees nothing of it and may not touch it; an
    // administrator sees it among everyone's.
    const std::string otherCookie = newUser("tro");
    EXPECT_TRUE(trashed(name, otherCookie).empty());
    // The "all" flag of an ordinary user widens nothing, and it raises no error either, since
    // trashed() expects a successful answer.
    EXPECT_TRUE(trashed(name, otherCookie, "1").empty());
    EXPECT_TRUE(trashed(name, adminCookie()).empty());
    EXPECT_FALSE(trashed(name, adminCookie(), "1").empty());
    // As both calls are refused, the entry is still in the trash for its owner to restore next.
    for (const char* route : {"/api/trash/restore", "/api/trash/delete"}) {
        EXPECT_EQ(post(route, {{"id", firstId}}, otherCookie).at("message"), "权限不足") << route;
    }

    // Compared as a whole string, so the members, their order and the empty `owner` of an untaken
    // name are all fixed.
    EXPECT_EQ(serialize(post("/api/trash/restore", {{"id", firstId}}, cookie)),
              R"({"state":"成功","code":"成功","message":"已恢复","taken":false,"owner":""})");
    EXPECT_EQ(fetch(linkOf(name), cookie).body, "<b/>");
    const auto details = post("/api/get-file-info", {{"id", firstId}}, cookie);
    EXPECT_EQ(details.at("title"), "t1");
    EXPECT_EQ(details.at("text"), "notes");
    EXPECT_EQ(search(cookie, R"({"query":")" + product + R"("})").at("totalRows"), 1);
    const auto listed = versions(firstId, cookie);
    ASSERT_EQ(listed.at("rows").as_array().size(), 1u);
    // The version must still download after the round trip, so the link between its row and its
    // blob survived both moves.
    EXPECT_EQ(versionBytes(listed.at("rows").as_array()[0].at("id").as_int64(), cookie), "<a/>");
    EXPECT_TRUE(trashed(name, cookie).empty());
    // A repeated restore is told that the entry is no longer there. The concurrent test below
    // relies on the same answer.
    EXPECT_EQ(post("/api/trash/restore", {{"id", firstId}}, cookie).at("message"),
              "回收站中没有该文件");
}

// A name taken since the removal: refused with who holds it, and restored
// under another name on request.
TEST_F(KeptTest, RestoreIntoATakenNameIsRefusedAndMayTakeAnotherName) {
    const std::string cookie = newUser("trn");
    std::string other;
    const std::string otherCookie = newUser("trno", "user", &other);
    const std::string name = uniqueName("report") + ".doc";
    const std::string product = uniqueName("tp");
    ASSERT_EQ(upload(cookie, name, "mine", {{"product", product}}).at("message"), "上传成功");
    const std::string id = idOf(product, cookie);
    ASSERT_EQ(post("/api/delfile", {{"id", id}}, cookie).at("message"), "删除文件成功");
    // While an entry is in the trash its name is free, so a different user can upload under it.
    ASSERT_EQ(upload(otherCookie, name, "theirs").at("message"), "上传成功");

    const auto refused = post("/api/trash/restore", {{"id", id}}, cookie);
    EXPECT_EQ(refused.at("state"), "失败");
    EXPECT_EQ(refused.at("taken"), true);
    EXPECT_EQ(text(refused.at("owner")), other);
    EXPECT_EQ(text(refused.at("message")), "同名文件已存在（上传者：" + other + "），可改名恢复");
    EXPECT_EQ(fetch(linkOf(name), cookie).body, "theirs");
    // The refusal changes neither side: the new holder's bytes still download and the removed
    // entry stays in the trash for another try.
    EXPECT_FALSE(trashed(name, cookie).empty());

    const std::string renamed = uniqueName("report (1)") + ".doc";
    // The same id is sent again with a new name, which lets the restore go ahead beside the
    // current holder.
    const auto restored = post("/api/trash/restore", {{"id", id}, {"name", renamed}}, cookie);
    EXPECT_EQ(restored.at("state"), "成功") << serialize(restored);
    // The link is derived from the name, so "mine" is found under the new one while the old link
    // keeps serving "theirs".
    EXPECT_EQ(fetch(linkOf(renamed), cookie).body, "mine");
    EXPECT_EQ(fetch(linkOf(name), cookie).body, "theirs");
    EXPECT_EQ(text(post("/api/get-file-info", {{"id", id}}, cookie).at("name")), renamed);
}

// Deleting for good and emptying: rows and bytes go, the versions with their
// entry; nobody else's trash is touched.
TEST_F(KeptTest, DeleteForGoodAndEmptyTheTrash) {
    const std::string cookie = newUser("tde");
    const std::string otherCookie = newUser("tdo");
    std::vector<std::string> ids;
    // Each round leaves two blobs in ".kept": the removed file "bb" and its version "a".
    for (int i = 0; i < 3; ++i) {
        const std::string product = uniqueName("tp");
        const std::string name = uniqueName("f") + ".bin";
        ASSERT_EQ(upload(cookie, name, "a", {{"product", product}}).at("message"), "上传成功");
        ASSERT_EQ(upload(cookie, name, "bb").at("message"), "上传成功");
        // Looked up before the removal, as a removed entry can no longer be found by its product.
        ids.push_back(idOf(product, cookie));
        ASSERT_EQ(post("/api/delfile", {{"id", ids.back()}}, cookie).at("message"), "删除文件成功");
    }
    const std::string otherProduct = uniqueName("tp");
    const std::string otherName = uniqueName("o") + ".bin";
    ASSERT_EQ(upload(otherCookie, otherName, "o", {{"product", otherProduct}}).at("message"),
              "上传成功");
    ASSERT_EQ(
        post("/api/delfile", {{"id", idOf(otherProduct, otherCookie)}}, otherCookie).at("message"),
        "删除文件成功");
    // Three entries of two blobs each, and one for the other user's entry, which was uploaded
    // once: 3 * 2 + 1 = 7.
    EXPECT_EQ(keptFiles().size(), 7u);

    const auto one = post("/api/trash/delete", {{"id", ids[0]}}, cookie);
    EXPECT_EQ(one.at("message"), "已彻底删除");
    // `removed` counts entries, not blobs: it says 1 although two files go, taking the folder from
    // 7 to 5.
    EXPECT_EQ(one.at("removed"), 1);
    EXPECT_EQ(keptFiles().size(), 5u);
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM file_versions WHERE file_id = " + ids[0]), "0");
    EXPECT_EQ(post("/api/trash/delete", {{"id", ids[0]}}, cookie).at("message"),
              "回收站中没有该文件");

    // "all" is an administrator's word only: a user empties their own.
    const auto emptied = post("/api/trash/empty", {{"all", "1"}}, cookie);
    EXPECT_EQ(emptied.at("message"), "回收站已清空");
    // The two entries left to this user go with their four blobs. The one blob remaining is the
    // other user's.
    EXPECT_EQ(emptied.at("removed"), 2);
    EXPECT_EQ(keptFiles().size(), 1u);
    EXPECT_FALSE(trashed(otherName, otherCookie).empty());
    // The answer's count is not taken on trust: the rows of both entries must be gone from the
    // table as well.
    EXPECT_EQ(
        sqlValue("SELECT COUNT(*) FROM trash WHERE file_id IN (" + ids[1] + "," + ids[2] + ")"),
        "0");
}

// Restores sent many at once, as a double click or a script would: one
// restore happens, the others are told it is no longer there, and the bytes
// are whole.
TEST_F(KeptTest, ManyRestoresAtOnceRestoreOnce) {
    const std::string cookie = newUser("trc");
    const std::string name = uniqueName("twice") + ".bin";
    const std::string product = uniqueName("tp");
    // Different letters and lengths, so that mixed or cut-off bytes cannot pass for either upload.
    const std::string first(200000, 'a');
    const std::string second(300000, 'b');
    ASSERT_EQ(upload(cookie, name, first, {{"product", product}}).at("message"), "上传成功");
    ASSERT_EQ(upload(cookie, name, second).at("message"), "上传成功");
    const std::string id = idOf(product, cookie);
    const std::string version =
        std::to_string(versions(id, cookie).at("rows").as_array()[0].at("id").as_int64());

    std::string allSaid;  // every answer, for a failure's report
    // Sends the same request from eight threads and returns the eight messages. All threads are
    // joined before it returns, so what they hold by reference outlives them.
    const auto race = [&](const std::string& route, const Fields& fields) {
        // Sized before the threads start and not resized after. Each thread writes its own
        // element, so no lock is needed.
        std::vector<std::string> messages(8);
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // `i` is captured by value because the loop goes on changing it while the threads run.
            clients.emplace_back([&, i] {
                messages[i] = text(parseJson(postForm(port(), route, fields, cookie).body)
                                       .as_object()
                                       .at("message"));
            });
        }
        for (auto& t : clients) t.join();
        for (const auto& m : messages) allSaid += m + "; ";
        return messages;
    };
    // Every client asks for the same version id, which the first successful restore uses up.
    auto messages = race("/api/versions/restore", {{"id", version}});
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "已恢复该版本"), 1) << allSaid;
    // The remaining 7 of 8 may find the version gone or have their transaction rolled back. Other
    // messages make the sum fall short and fail the test.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "版本不存在") +
                  std::count(messages.begin(), messages.end(), "数据库操作异常，事务回滚"),
              7)
        << allSaid;
    // The winner's swap must be whole: "first" is current again and exactly one version, the
    // displaced "second", is left.
    EXPECT_EQ(fetch(linkOf(name), cookie).body, first);
    ASSERT_EQ(versions(id, cookie).at("rows").as_array().size(), 1u);

    ASSERT_EQ(post("/api/delfile", {{"id", id}}, cookie).at("message"), "删除文件成功");
    messages = race("/api/trash/restore", {{"id", id}});
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "已恢复"), 1) << allSaid;
    // The others are told it is gone; under load one may instead lose a
    // deadlock to another instance's purge (a retry answers the same).
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "回收站中没有该文件") +
                  std::count(messages.begin(), messages.end(), "数据库操作异常，事务回滚"),
              7)
        << allSaid;
    EXPECT_EQ(fetch(linkOf(name), cookie).body, first);
    const auto listed = versions(id, cookie);
    ASSERT_EQ(listed.at("rows").as_array().size(), 1u);
    EXPECT_EQ(versionBytes(listed.at("rows").as_array()[0].at("id").as_int64(), cookie), second);
    // The removal put two blobs here, the file and its version. After the restore only the
    // version's may remain, so the losing requests left no copies.
    EXPECT_EQ(keptFiles().size(), 1u);
}

// A catalogue of its own (database `name`) with the db/ files `files`, an
// administrator "kadmin", and a service on it with `extra` config members.
class OwnCatalogue {
public:
    // Creates the database, starts the service on it and logs in, in that order. Failures are
    // recorded with EXPECT, as a gtest ASSERT cannot be used in a constructor.
    OwnCatalogue(const std::string& name, const std::vector<std::string>& files,
                 const std::string& extra) {
        // Used without a null check, so a test has to skip when there is no test database before
        // it builds this object.
        const auto db = testDb();
        name_ = name;
        // Dropping first clears what an interrupted run left behind. The grant is needed because
        // the service connects as varnelo, and USE makes the sourced files load into this
        // database.
        std::string statement = "DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name +
                                " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; GRANT ALL ON " +
                                name + ".* TO 'varnelo'@'127.0.0.1'; USE " + name + ";";
        for (const auto& file : files) {
            statement += std::string(" SOURCE ") + VARNELO_SOURCE_DIR + "/db/" + file + ";";
        }
        // Has to follow the files, since they define the procedure it calls.
        statement += " CALL p_sys_bootstrap_admin('kadmin', 'kept-admin-pw');";
        std::string out;
        EXPECT_TRUE(runDbScript({"sql", db->dir, "-e", statement}, &out)) << out;
        ServiceProcess::Options options;
        // `extra` is placed between the end of "Db" and the closing brace, so a non-empty one must
        // start with a comma, as in ,"Storage":{...}.
        options.config = std::string(R"({"Host":"127.0.0.1","Port":"{port}","SessionKey":")") +
                         kTestSessionKey + R"(","Db":{"Host":"127.0.0.1","Port":")" + db->port +
                         R"(","User":"varnelo","Password":")" + db->password + R"(","Db":")" +
                         name + R"("})" + extra + "}";
        service_ = std::make_unique<ServiceProcess>(options);
        EXPECT_TRUE(service_->start()) << service_->readStderr();
        const auto login = postForm(service_->port(), "/api/login",
                                    {{"username", "kadmin"}, {"password", "kept-admin-pw"}});
        EXPECT_FALSE(login.headerValues("Set-Cookie").empty()) << login.body;
        // After a failed login there is no cookie to read and at(0) would throw. cookie_ then
        // stays empty and the later requests go out without a session.
        if (!login.headerValues("Set-Cookie").empty()) {
            cookie_ = cookiePair(login.headerValues("Set-Cookie").at(0));
        }
    }
    ~OwnCatalogue() {
        // The service is stopped first, so that it is not still using the database when that is
        // dropped.
        service_->stop();
        runDbScript({"sql", testDb()->dir, "-e", "DROP DATABASE IF EXISTS " + name_});
    }

    ServiceProcess& service() { return *service_; }
    const std::string& cookie() const { return cookie_; }
    // -N and -B leave out column names and table borders, so a single value comes back as bare
    // text such as "3". Each call repeats USE because it runs the client anew.
    std::string sql(const std::string& statement) {
        std::string out;
        EXPECT_TRUE(runDbScript(
            {"sql", testDb()->dir, "-N", "-B", "-e", "USE " + name_ + "; " + statement}, &out))
            << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    boost::json::object post(const std::string& target, const Fields& fields) {
        const auto answer = postForm(service_->port(), target, fields, cookie_);
        return parseJson(answer.body).as_object();
    }
    // Returns the raw body, so that a test can search it for a message or compare it to the byte.
    std::string upload(const std::string& name, const std::string& content) {
        HttpRequest plain;
        plain.method = "POST";
        plain.target = "/api/upload";
        plain.headers = {{"Content-Type", "multipart/form-data; boundary=b0undary"},
                         {"Cookie", cookie_}};
        // The boundary has to match the one in the Content-Type header, or the service cannot
        // split the body into parts.
        plain.body = multipartBody({{"file", content, name, true}}, "b0undary");
        return send(service_->port(), plain).body;
    }
    std::set<std::string> kept() {
        std::set<std::string> out;
        const fs::path dir = service_->storageRoot() / ".kept";
        // In the contract-only catalogue nothing is kept, so the folder may be missing. That
        // counts as empty.
        if (!fs::exists(dir)) return out;
        for (const auto& entry : fs::directory_iterator(dir)) {
            out.insert(entry.path().filename().string());
        }
        return out;
    }

private:
    std::string name_;
    std::unique_ptr<ServiceProcess> service_;
    std::string cookie_;
};

// Listed in loading order, as the constructor sources the files one after another.
const std::vector<std::string> kAllFiles = {
    "01_schema.sql",         "02_procedures.sql",    "03_search_index.sql",   "04_file_digests.sql",
    "05_activity.sql",       "06_shares.sql",        "07_search_filters.sql", "08_accounts.sql",
    "09_upload_commits.sql", "10_versions_trash.sql"};

// Waits (up to 20 s) until `done` holds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One more look after the last sleep, for a condition that came true during it.
    return done();
}

// The retention, applied by the sweep: the newest version always stays, the
// last of each day within the days kept, all of the last day; a trashed
// entry goes with its versions and bytes once its days are up.
TEST(KeptRetention, ThinsVersionsAndPurgesTheTrash) {
    // Must come before OwnCatalogue, whose constructor uses the test database without checking for
    // it.
    if (!testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no test database";
    OwnCatalogue own("varnelo_kept_retention", kAllFiles,
                     R"(,"Tus":{"ExpireSeconds":"4"},"Storage":{"VersionsKeepLast":"1",)"
                     R"("VersionsKeepDays":"30","TrashKeepDays":"7"})");
    const std::string name = "thinned.txt";
    // Six uploads of one name leave "bytes 5" current and the five before it as versions.
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(own.upload(name, "bytes " + std::to_string(i)).find("上传成功"),
                  std::string::npos);
    }
    const std::string id = own.sql("SELECT id FROM files WHERE name = '" + name + "'");
    // Versions 1..5, oldest first; when each was replaced.
    struct Case {
        const char* replaced;  // SQL interval before now
        bool stays;
        const char* why;
    };
    // Row i is applied to the i-th oldest version. The 40 days of the first lie beyond the 30 in
    // VersionsKeepDays, and the last row is the newest version, which VersionsKeepLast covers.
    const std::vector<Case> cases = {
        {"40 DAY", false, "older than the days kept"},
        {"5 DAY + INTERVAL 2 HOUR", false, "not the last of its day"},
        {"5 DAY", true, "the last of its day"},
        {"3 HOUR", true, "replaced within the last day"},
        {"2 HOUR", true, "the newest"},
    };
    const std::string ids =
        own.sql("SELECT GROUP_CONCAT(id ORDER BY id) FROM file_versions WHERE file_id = " + id);
    std::vector<std::string> versions;
    // Splits the comma-separated ids: for "3,4" the first round takes "3" up to the comma, the
    // second finds no further comma, takes the rest and ends the loop. An empty string yields one
    // empty element, which the size check below rejects.
    for (std::size_t at = 0, next = 0; next != std::string::npos; at = next + 1) {
        next = ids.find(',', at);
        versions.push_back(ids.substr(at, next == std::string::npos ? next : next - at));
    }
    ASSERT_EQ(versions.size(), cases.size()) << ids;
    std::map<std::string, std::string> blobs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The blob's name is noted now, because the row that holds it may be gone after the sweep.
        blobs[versions[i]] = own.sql("SELECT `blob` FROM file_versions WHERE id = " + versions[i]);
        own.sql("UPDATE file_versions SET replaced_at = NOW() - INTERVAL " +
                std::string(cases[i].replaced) + " WHERE id = " + versions[i]);
    }
    EXPECT_EQ(own.kept().size(), 5u);

    // A trashed entry past its days, and one removed today.
    for (const char* gone : {"old.bin", "new.bin"}) {
        // Each name is uploaded twice so that it enters the trash with a version, which makes two
        // blobs per entry.
        ASSERT_NE(own.upload(gone, gone).find("上传成功"), std::string::npos);
        ASSERT_NE(own.upload(gone, std::string(gone) + "2").find("上传成功"), std::string::npos);
        const std::string goneId =
            own.sql("SELECT id FROM files WHERE name = '" + std::string(gone) + "'");
        ASSERT_EQ(own.post("/api/delfile", {{"id", goneId}}).at("message"), "删除文件成功");
    }
    // Eight days is past the 7 in TrashKeepDays, while "new.bin" keeps the time of its removal a
    // moment ago.
    own.sql("UPDATE trash SET removed_at = NOW() - INTERVAL 8 DAY WHERE name = 'old.bin'");
    // The five versions of thinned.txt and two blobs for each of the two trashed entries: 5 + 4 =
    // 9.
    ASSERT_EQ(own.kept().size(), 9u);

    // Comes after all the backdating, so that a sweep started by this finds every row at its
    // intended age.
    own.sql("UPDATE maintenance_claims SET next_at = 0");
    ASSERT_TRUE(eventually([&] {
        return own.sql("SELECT COUNT(*) FROM trash") == "1" &&
               own.sql("SELECT COUNT(*) FROM file_versions WHERE file_id = " + id) == "3";
    })) << own.service().readStderr();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].why);
        EXPECT_EQ(own.sql("SELECT COUNT(*) FROM file_versions WHERE id = " + versions[i]),
                  cases[i].stays ? "1" : "0");
        // Row and blob have to agree: a version that stays keeps its file, and one that goes takes
        // its file along.
        EXPECT_EQ(own.kept().count(blobs[versions[i]]), cases[i].stays ? 1u : 0u);
    }
    EXPECT_EQ(own.sql("SELECT name FROM trash"), "new.bin");
    // 3 versions kept, new.bin and its version.
    EXPECT_EQ(own.kept().size(), 5u);
    // The purge has to leave a trace in the activity log, marked as done by retention and not by a
    // user.
    EXPECT_EQ(own.sql("SELECT COUNT(*) FROM activity WHERE action = 'purge' AND "
                      "file_name = 'old.bin' AND detail = 'retention'"),
              "1");
}

// A catalogue with the contract's objects only: re-uploads replace and
// removals delete as they always did, nothing is kept, and the new routes
// say they are not available.
TEST(KeptContractOnly, ReplacesAndDeletesAsBefore) {
    if (!testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no test database";
    // Without the later db files there are no objects for versions or the trash, and the empty
    // `extra` leaves the config without a "Storage" section.
    OwnCatalogue own("varnelo_kept_contract",
                     {"01_schema.sql", "02_procedures.sql", "03_search_index.sql"}, "");
    ASSERT_NE(own.upload("a.txt", "one").find("上传成功"), std::string::npos);
    ASSERT_EQ(own.upload("a.txt", "two"), R"({"state":"成功","code":"成功","message":"上传成功"})");
    const std::string id = own.sql("SELECT id FROM files WHERE name = 'a.txt'");
    EXPECT_EQ(serialize(own.post("/api/delfile", {{"id", id}})),
              R"({"state":"成功","code":"成功","message":"删除文件成功"})");
    // Neither the replaced "one" nor the removed "two" may have been set aside.
    EXPECT_TRUE(own.kept().empty());
    for (const char* route :
         {"/api/versions/list", "/api/versions/restore", "/api/versions/delete", "/api/trash/list",
          "/api/trash/restore", "/api/trash/delete", "/api/trash/empty"}) {
        // Calls postForm directly because own.post() returns only the parsed body, and the status
        // is what counts here.
        const auto answer = postForm(own.service().port(), route, {{"id", id}}, own.cookie());
        EXPECT_EQ(answer.status, 501u) << route << " " << answer.body;
    }
    // The service's error output must name the db file that the catalogue lacks, so that an
    // operator knows what to load.
    const std::string err = own.service().readStderr();
    EXPECT_NE(err.find("db/10_versions_trash.sql"), std::string::npos) << err;
}

}  // namespace
