// Share links through the real binary: every state a link can be in against
// the requests a download client makes, who may see and revoke which links,
// what the database and the request log keep of a token, password guessing,
// and a catalogue database without the share objects.
#include "platform/codec/crypto.h"
#include "platform/codec/sha256.h"
#include "sharing/share_link.h"
#include "support/api.h"
#include "support/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;

std::string sha256Hex(const std::string& text) {
    platform::Sha256 sha;
    sha.update(text);
    return platform::digestHex(sha.digest());
}

// A far-future date: every stored file is older, so the answer is 304.
constexpr const char* kLater = "Fri, 01 Jan 2100 00:00:00 GMT";

class ShareTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        owner = newUser("shr", "user", &ownerAccount);
        for (int i = 0; i < 300; ++i) content.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    }

    // Uploads a fresh file as the owner; its id.
    std::string newFile(std::string* nameOut = nullptr) {
        const std::string name = uniqueName("shared-") + ".bin";
        EXPECT_EQ(upload(owner, name, content).at("message"), "上传成功");
        if (nameOut != nullptr) *nameOut = name;
        return sqlValue("SELECT id FROM files WHERE name = '" + name + "'");
    }

    boost::json::object create(const std::string& cookie, const std::string& fileId,
                               const Fields& extra = {}) {
        Fields fields = {{"id", fileId}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return post("/api/share/create", fields, cookie);
    }

    // Creates a link; its path ("/api/shared/<token>") and id.
    std::string link(const std::string& fileId, const Fields& extra = {},
                     std::string* idOut = nullptr) {
        const auto answer = create(owner, fileId, extra);
        EXPECT_EQ(answer.at("state"), "成功") << boost::json::serialize(answer);
        if (idOut != nullptr) *idOut = jsonText(answer.at("id"));
        return jsonText(answer.at("link"));
    }

    static std::string tokenOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    HttpResponse request(const std::string& method, const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpRequest req;
        req.method = method;
        req.target = target;
        req.headers = std::move(headers);
        return send(port(), req);
    }

    // POSTs a password to a link; the answer (its grant cookie in Set-Cookie).
    HttpResponse unlock(const std::string& path, const std::string& password) {
        return postForm(port(), path, {{"password", password}});
    }

    std::string owner;
    std::string ownerAccount;
    std::string content;
};

// One answer of the table: status, and the body for a GET.
struct Expect {
    unsigned status;
    std::string body;  // "" when not checked
};

TEST_F(ShareTest, LinkStatesAgainstDownloadRequests) {
    struct Row {
        std::string state;
        // Prepares the link; gives its path and the cookie to send.
        std::function<std::pair<std::string, std::string>()> make;
        Expect get, head, range, ims;
    };
    const std::string whole = content;
    const std::string slice = content.substr(10, 10);
    const std::string fresh = "the new content of a re-uploaded file";
    std::vector<Row> rows = {
        {"valid",
         [&] {
             return std::pair{link(newFile()), std::string()};
         },
         {200, whole},
         {200, ""},
         {206, slice},
         {304, ""}},
        {"expired",
         [&] {
             std::string id;
             auto path = link(newFile(), {}, &id);
             sqlValue(
                 "UPDATE shares SET expires = UTC_TIMESTAMP() - INTERVAL 1 SECOND WHERE id = " +
                 id);
             return std::pair{path, std::string()};
         },
         {410, "分享链接已过期"},
         {410, ""},
         {410, ""},
         {410, ""}},
        {"revoked",
         [&] {
             std::string id;
             auto path = link(newFile(), {}, &id);
             EXPECT_EQ(post("/api/share/revoke", {{"id", id}}, owner).at("state"), "成功");
             return std::pair{path, std::string()};
         },
         {410, "分享链接已被撤销"},
         {410, ""},
         {410, ""},
         {410, ""}},
        // The one download was just made, by another client: nothing of the
        // file reaches this one any more, not even its name or size.
        {"limit reached",
         [&] {
             auto path = link(newFile(), {{"limit", "1"}});
             EXPECT_EQ(request("GET", path).status, 200u);
             return std::pair{path, std::string()};
         },
         {410, "分享链接的下载次数已用完"},
         {410, ""},
         {410, ""},
         {410, ""}},
        // The client that made the one download may still resume it.
        {"limit reached by this client",
         [&] {
             auto path = link(newFile(), {{"limit", "1"}});
             const auto first = request("GET", path);
             EXPECT_EQ(first.status, 200u);
             const auto cookies = first.headerValues("Set-Cookie");
             return std::pair{path, cookies.empty() ? std::string() : cookiePair(cookies[0])};
         },
         {410, "分享链接的下载次数已用完"},
         {200, ""},
         {206, slice},
         {304, ""}},
        {"file removed",
         [&] {
             const std::string id = newFile();
             auto path = link(id);
             EXPECT_EQ(post("/api/delfile", {{"id", id}}, owner).at("state"), "成功");
             return std::pair{path, std::string()};
         },
         {410, "分享的文件已被删除"},
         {410, ""},
         {410, ""},
         {410, ""}},
        {"file re-uploaded",
         [&] {
             std::string name;
             auto path = link(newFile(&name));
             EXPECT_EQ(upload(owner, name, fresh).at("message"), "上传成功");
             return std::pair{path, std::string()};
         },
         {200, fresh},
         {200, ""},
         {206, fresh.substr(10, 10)},
         {304, ""}},
        {"wrong password",
         [&] {
             auto path = link(newFile(), {{"password", "s3cret pass"}});
             const auto refused = unlock(path, "guess");
             EXPECT_EQ(refused.status, 403u);
             EXPECT_TRUE(refused.headerValues("Set-Cookie").empty());
             EXPECT_EQ(refused.header("Cache-Control"), "no-store");
             return std::pair{path, std::string()};
         },
         {403, ""},
         {403, ""},
         {403, ""},
         {403, ""}},
        {"right password",
         [&] {
             auto path = link(newFile(), {{"password", "s3cret pass"}});
             const auto granted = unlock(path, "s3cret pass");
             EXPECT_EQ(granted.status, 200u);
             EXPECT_EQ(granted.header("Cache-Control"), "no-store");
             const auto cookies = granted.headerValues("Set-Cookie");
             return std::pair{path, cookies.empty() ? std::string() : cookiePair(cookies[0])};
         },
         {200, whole},
         {200, ""},
         {206, slice},
         {304, ""}},
        {"throttled",
         [&] {
             auto path = link(newFile(), {{"password", "s3cret pass"}});
             for (int i = 0; i < 5; ++i) EXPECT_EQ(unlock(path, "guess").status, 403u);
             const auto late = unlock(path, "s3cret pass");
             EXPECT_EQ(late.status, 429u);
             EXPECT_TRUE(late.headerValues("Set-Cookie").empty());
             EXPECT_EQ(late.header("Cache-Control"), "no-store");
             return std::pair{path, std::string()};
         },
         {403, ""},
         {403, ""},
         {403, ""},
         {403, ""}},
        {"unknown token",
         [&] {
             return std::pair{std::string("/api/shared/") + std::string(43, 'A'), std::string()};
         },
         {404, "分享链接不存在"},
         {404, ""},
         {404, ""},
         {404, ""}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.state);
        const auto [path, cookie] = row.make();
        std::vector<std::pair<std::string, std::string>> base;
        if (!cookie.empty()) base.emplace_back("Cookie", cookie);
        auto with = [&](std::string name, std::string value) {
            auto headers = base;
            headers.emplace_back(std::move(name), std::move(value));
            return headers;
        };
        const auto get = request("GET", path, base);
        EXPECT_EQ(get.status, row.get.status);
        if (!row.get.body.empty()) {
            EXPECT_EQ(get.body, row.get.body);
        }
        if (get.status == 200) {
            EXPECT_EQ(get.header("Content-Type"), "application/octet-stream");
            EXPECT_EQ(get.header("Content-Disposition").rfind("attachment;filename=shared-", 0),
                      0u);
            EXPECT_EQ(get.header("Accept-Ranges"), "bytes");
        }
        if (get.status == 403) {
            EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(get.body.find("share-password"), std::string::npos);
        }
        const auto head = request("HEAD", path, base);
        EXPECT_EQ(head.status, row.head.status);
        EXPECT_TRUE(head.body.empty());
        const auto range = request("GET", path, with("Range", "bytes=10-19"));
        EXPECT_EQ(range.status, row.range.status);
        if (!row.range.body.empty()) {
            EXPECT_EQ(range.body, row.range.body);
        }
        const auto ims = request("GET", path, with("If-Modified-Since", kLater));
        EXPECT_EQ(ims.status, row.ims.status);
        if (ims.status == 304) {
            EXPECT_TRUE(ims.body.empty());
        }
        EXPECT_EQ(get.header("Referrer-Policy"), "no-referrer");
        // No cache may answer for the link later, when it may no longer serve.
        for (const auto* answer : {&get, &head, &range, &ims}) {
            EXPECT_EQ(answer->header("Cache-Control"), "no-store") << answer->status;
        }
    }
}

// A download is counted whenever an answer hands out bytes of the file,
// wherever its range starts; HEAD and 304 do not use the limit up, and a
// limit is never exceeded. Once it is used up only the client holding the
// grant of a counted download may go on fetching ranges, for an hour.
TEST_F(ShareTest, DownloadLimitCountsDownloadsStarted) {
    std::string id;
    const auto path = link(newFile(), {{"limit", "2"}}, &id);
    EXPECT_EQ(request("HEAD", path).status, 200u);
    EXPECT_EQ(request("GET", path, {{"If-Modified-Since", kLater}}).status, 304u);
    EXPECT_EQ(sqlValue("SELECT downloads FROM shares WHERE id = " + id), "0");
    EXPECT_EQ(request("GET", path, {{"Range", "bytes=100-"}}).status, 206u);
    const auto second = request("GET", path, {{"Range", "bytes=-5"}});
    EXPECT_EQ(second.status, 206u);
    EXPECT_EQ(sqlValue("SELECT downloads FROM shares WHERE id = " + id), "2");
    EXPECT_EQ(request("GET", path).status, 410u);
    EXPECT_EQ(request("GET", path, {{"Range", "bytes=0-0"}}).status, 410u);
    EXPECT_EQ(request("GET", path, {{"Range", "bytes=100-"}}).status, 410u);
    // The last download can still be resumed by its client, not afresh.
    ASSERT_EQ(second.headerValues("Set-Cookie").size(), 1u);
    const std::string grant = cookiePair(second.headerValues("Set-Cookie")[0]);
    const auto resumed = request("GET", path, {{"Cookie", grant}, {"Range", "bytes=100-"}});
    EXPECT_EQ(resumed.status, 206u);
    EXPECT_EQ(resumed.body, content.substr(100));
    EXPECT_EQ(request("GET", path, {{"Cookie", grant}}).status, 410u);
    // A grant whose hour is over, signed as the service signs them: refused.
    const auto keyBytes = platform::hmacSha256(kTestSessionKey, "varnelo share grants");
    const std::string key(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size());
    const std::string hash = sha256Hex(tokenOf(path));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string lapsed = std::string("varnelo_share_resume=") +
                               makeShareGrant(key, hash, now - 1, GrantPurpose::Resume);
    EXPECT_EQ(request("GET", path, {{"Cookie", lapsed}, {"Range", "bytes=100-"}}).status, 410u);
    EXPECT_EQ(sqlValue("SELECT downloads FROM shares WHERE id = " + id), "2");
}

// Ranges that skip byte 0 are downloads like any other: each uses up a
// limit of one, after which the same range gets nothing without the grant
// the counted answer gave, and exactly the same bytes with it.
TEST_F(ShareTest, EveryRangeIsCountedAsADownload) {
    struct Row {
        const char* range;
        unsigned status;
        std::vector<std::string> holds;  // the body is exactly holds[0], or multipart holding each
        bool multipart;
    };
    const std::vector<Row> rows = {
        {"bytes=1-", 206, {content.substr(1)}, false},
        {"bytes=100-199", 206, {content.substr(100, 100)}, false},
        {"bytes=-10", 206, {content.substr(290)}, false},
        {"bytes=299-", 206, {content.substr(299)}, false},
        {"bytes=0-0,200-209", 206, {content.substr(0, 1), content.substr(200, 10)}, true},
        {"bytes=250-259,10-19", 206, {content.substr(250, 10), content.substr(10, 10)}, true},
        // More than the file in all: the whole file.
        {"bytes=0-199,100-299", 200, {content}, false},
    };
    const std::string usedUp = "分享链接的下载次数已用完";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.range);
        std::string id;
        const auto path = link(newFile(), {{"limit", "1"}}, &id);
        auto expectFile = [&](const HttpResponse& answer) {
            EXPECT_EQ(answer.status, row.status);
            if (!row.multipart) {
                EXPECT_EQ(answer.body, row.holds.front());
                return;
            }
            EXPECT_EQ(answer.header("Content-Type").rfind("multipart/byteranges; boundary=", 0),
                      0u);
            for (const auto& part : row.holds) {
                EXPECT_NE(answer.body.find(part), std::string::npos);
            }
        };
        const auto first = request("GET", path, {{"Range", row.range}});
        expectFile(first);
        EXPECT_EQ(sqlValue("SELECT downloads FROM shares WHERE id = " + id), "1");
        const auto cookies = first.headerValues("Set-Cookie");
        ASSERT_EQ(cookies.size(), 1u);
        const std::string grant = cookiePair(cookies[0]);
        EXPECT_EQ(grant.rfind("varnelo_share_resume=", 0), 0u) << grant;

        const auto again = request("GET", path, {{"Range", row.range}});
        EXPECT_EQ(again.status, 410u);
        EXPECT_EQ(again.body, usedUp);
        const auto resumed = request("GET", path, {{"Range", row.range}, {"Cookie", grant}});
        if (row.status == 206) {
            expectFile(resumed);
            // A resume is no new download and earns no new grant.
            EXPECT_TRUE(resumed.headerValues("Set-Cookie").empty());
        } else {
            // The whole file again is a new download, and there is none left.
            EXPECT_EQ(resumed.status, 410u);
            EXPECT_EQ(resumed.body, usedUp);
        }
        EXPECT_EQ(sqlValue("SELECT downloads FROM shares WHERE id = " + id), "1");
    }
}

// Once a limit is used up, nothing of the file reaches a client without the
// grant of the counted download: whatever it asks, with whatever grant it
// can make up or borrow, it gets the used-up answer and no name, size or
// digest of the file.
TEST_F(ShareTest, AfterTheLimitNothingReachesOtherClients) {
    std::string id;
    const auto path = link(newFile(), {{"limit", "1"}}, &id);
    const auto first = request("GET", path);
    ASSERT_EQ(first.status, 200u);
    ASSERT_EQ(first.headerValues("Set-Cookie").size(), 1u);
    const std::string grant = cookiePair(first.headerValues("Set-Cookie")[0]);
    const std::string value = grant.substr(grant.find('=') + 1);
    const std::string lastModified = first.header("Last-Modified");

    const auto other = request("GET", link(newFile()));
    ASSERT_EQ(other.headerValues("Set-Cookie").size(), 1u);
    const std::string otherGrant = cookiePair(other.headerValues("Set-Cookie")[0]);

    const auto keyBytes = platform::hmacSha256(kTestSessionKey, "varnelo share grants");
    const std::string key(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size());
    const std::string hash = sha256Hex(tokenOf(path));
    const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       600;
    const std::string passwordGrant = makeShareGrant(key, hash, later, GrantPurpose::Password);

    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::pair<const char*, Headers>> rows = {
        {"whole file", {}},
        {"from byte 1", {{"Range", "bytes=1-"}}},
        {"a range inside", {{"Range", "bytes=100-199"}}},
        {"the last bytes", {{"Range", "bytes=-10"}}},
        {"several ranges", {{"Range", "bytes=0-0,200-209"}}},
        {"If-Range with the date", {{"If-Range", lastModified}, {"Range", "bytes=100-"}}},
        {"If-Modified-Since", {{"If-Modified-Since", kLater}}},
        {"If-None-Match", {{"If-None-Match", "*"}}},
        {"another link's grant", {{"Cookie", otherGrant}, {"Range", "bytes=100-"}}},
        {"the grant as a password grant",
         {{"Cookie", "varnelo_share=" + value}, {"Range", "bytes=100-"}}},
        {"a password grant as the grant",
         {{"Cookie", "varnelo_share_resume=" + passwordGrant}, {"Range", "bytes=100-"}}},
        {"the grant with a later expiry",
         {{"Cookie",
           "varnelo_share_resume=" + std::to_string(later) + value.substr(value.find('.'))},
          {"Range", "bytes=100-"}}},
    };
    for (const auto& [what, headers] : rows) {
        SCOPED_TRACE(what);
        const auto answer = request("GET", path, headers);
        EXPECT_EQ(answer.status, 410u);
        EXPECT_EQ(answer.body, "分享链接的下载次数已用完");
        for (const char* header : {"Content-Disposition", "Repr-Digest", "Content-Range",
                                   "Last-Modified", "Set-Cookie"}) {
            EXPECT_EQ(answer.header(header), "") << header;
        }
        // A HEAD as raw bytes: nothing follows the head of the answer.
        std::string head = "HEAD " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
        for (const auto& [name, text] : headers) head += name + ": " + text + "\r\n";
        const std::string raw = sendRaw(port(), head + "\r\n");
        EXPECT_EQ(raw.rfind("HTTP/1.1 410 ", 0), 0u) << raw;
        EXPECT_EQ(raw.find("Content-Disposition"), std::string::npos) << raw;
        EXPECT_EQ(raw.find("Repr-Digest"), std::string::npos) << raw;
        const auto end = raw.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(raw.size(), end + 4) << raw;
    }
    // The client with the grant resumes, and asks what it may.
    const auto resumed = request("GET", path, {{"Cookie", grant}, {"Range", "bytes=100-"}});
    EXPECT_EQ(resumed.status, 206u);
    EXPECT_EQ(resumed.body, content.substr(100));
    EXPECT_EQ(request("HEAD", path, {{"Cookie", grant}}).status, 200u);
    EXPECT_EQ(sqlValue("SELECT downloads FROM shares WHERE id = " + id), "1");
}

// The grant of a counted download lasts an hour, or until the link expires
// when that is sooner, and stays with the link's own path and the browser.
TEST_F(ShareTest, ResumeGrantEndsWithinTheHourAndTheLink) {
    auto attributes = [](const std::string& setCookie, const std::string& name) {
        const auto at = setCookie.find("; " + name + "=");
        if (at == std::string::npos) return std::string();
        const auto start = at + name.size() + 3;
        return setCookie.substr(start, setCookie.find(';', start) - start);
    };
    std::string id;
    const auto path = link(newFile(), {}, &id);
    const auto week = request("GET", path);
    ASSERT_EQ(week.headerValues("Set-Cookie").size(), 1u);
    const std::string weekCookie = week.headerValues("Set-Cookie")[0];
    EXPECT_EQ(attributes(weekCookie, "Max-Age"), "3600");
    EXPECT_EQ(attributes(weekCookie, "Path"), path);
    EXPECT_NE(weekCookie.find("; HttpOnly"), std::string::npos);

    sqlValue("UPDATE shares SET expires = UTC_TIMESTAMP() + INTERVAL 600 SECOND WHERE id = " + id);
    const auto soon = request("GET", path);
    ASSERT_EQ(soon.headerValues("Set-Cookie").size(), 1u);
    const std::string soonCookie = soon.headerValues("Set-Cookie")[0];
    const int maxAge = std::stoi(attributes(soonCookie, "Max-Age"));
    EXPECT_LE(maxAge, 600);
    EXPECT_GE(maxAge, 590);
    // The signed expiry inside the grant follows the same bound.
    const std::string pair = cookiePair(soonCookie);
    const std::string value = pair.substr(pair.find('=') + 1);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(std::stoll(value.substr(0, value.find('.'))), now + 600);
    // An expired link serves nobody, grant or not.
    sqlValue("UPDATE shares SET expires = UTC_TIMESTAMP() - INTERVAL 1 SECOND WHERE id = " + id);
    const auto expired =
        request("GET", path, {{"Cookie", cookiePair(soonCookie)}, {"Range", "bytes=100-"}});
    EXPECT_EQ(expired.status, 410u);
    EXPECT_EQ(expired.body, "分享链接已过期");
}

// On a link with a password the grant of the counted download stands for the
// password (which it followed) for resuming; the password grant alone opens
// nothing once the downloads are used up.
TEST_F(ShareTest, PasswordLinkResumesWithItsResumeGrant) {
    const auto path = link(newFile(), {{"password", "pw for resume"}, {"limit", "1"}});
    const auto granted = unlock(path, "pw for resume");
    ASSERT_EQ(granted.status, 200u);
    const std::string password = cookiePair(granted.headerValues("Set-Cookie").at(0));
    const auto first = request("GET", path, {{"Cookie", password}, {"Range", "bytes=10-"}});
    EXPECT_EQ(first.status, 206u);
    ASSERT_EQ(first.headerValues("Set-Cookie").size(), 1u);
    const std::string resume = cookiePair(first.headerValues("Set-Cookie")[0]);
    EXPECT_EQ(request("GET", path, {{"Cookie", password}, {"Range", "bytes=20-"}}).status, 410u);
    const auto resumed = request("GET", path, {{"Cookie", resume}, {"Range", "bytes=20-"}});
    EXPECT_EQ(resumed.status, 206u);
    EXPECT_EQ(resumed.body, content.substr(20));
}

// Many clients asking for a link with one download at the same moment, with
// every kind of first request: exactly one gets bytes of the file, the
// others the used-up answer and nothing else, and the catalogue counts and
// records one download.
TEST_F(ShareTest, ParallelFirstRequestsServeTheLimitExactly) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Headers> kinds = {{},
                                        {{"Range", "bytes=1-"}},
                                        {{"Range", "bytes=-10"}},
                                        {{"Range", "bytes=0-0"}},
                                        {{"Range", "bytes=100-199,250-259"}}};
    constexpr int kClients = 40;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string id;
        const auto path = link(newFile(), {{"limit", "1"}}, &id);
        std::vector<HttpResponse> answers(kClients);
        std::latch go(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                go.arrive_and_wait();
                try {
                    answers[i] = request("GET", path, kinds[i % kinds.size()]);
                } catch (const std::exception&) {
                    answers[i].status = 0;
                }
            });
        }
        for (auto& client : clients) client.join();
        int served = 0;
        for (int i = 0; i < kClients; ++i) {
            const auto& answer = answers[i];
            if (answer.status == 200 || answer.status == 206) {
                ++served;
                EXPECT_FALSE(answer.body.empty());
                continue;
            }
            EXPECT_EQ(answer.status, 410u) << "client " << i;
            EXPECT_EQ(answer.body, "分享链接的下载次数已用完") << "client " << i;
            EXPECT_EQ(answer.header("Content-Disposition"), "") << "client " << i;
        }
        EXPECT_EQ(served, 1);
        EXPECT_EQ(sqlValue("SELECT downloads FROM shares WHERE id = " + id), "1");
        EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM activity WHERE action = 'share-download' AND "
                           "detail = 'through share " +
                           id + "'"),
                  "1");
    }
}

TEST_F(ShareTest, CreateRefusesOutOfRangeValues) {
    const std::string id = newFile();
    const std::vector<std::pair<Fields, std::string>> cases = {
        {{{"expires", "3599"}}, "有效期须在 1 小时到 30 天之间"},
        {{{"expires", "2592001"}}, "有效期须在 1 小时到 30 天之间"},
        {{{"expires", "7d"}}, "有效期须在 1 小时到 30 天之间"},
        {{{"limit", "-1"}}, "下载次数上限须为 0（不限）到 1000000"},
        {{{"limit", "1000001"}}, "下载次数上限须为 0（不限）到 1000000"},
        {{{"password", std::string(1025, 'p')}}, "密码过长"},
    };
    for (const auto& [fields, message] : cases) {
        const auto answer = create(owner, id, fields);
        EXPECT_EQ(answer.at("state"), "失败");
        EXPECT_EQ(jsonText(answer.at("message")), message) << boost::json::serialize(answer);
    }
    EXPECT_EQ(create(owner, "999999999999").at("message"), "文件不存在");
    EXPECT_EQ(create(owner, "").at("message"), "请选择文件");
    EXPECT_EQ(create("", id).at("message"), "请重新登录");
    // The default is seven days, the bounds are allowed.
    const auto made = create(owner, id);
    EXPECT_EQ(sqlValue("SELECT TIMESTAMPDIFF(HOUR, created, expires) FROM shares WHERE id = " +
                       jsonText(made.at("id"))),
              "168");
    EXPECT_EQ(create(owner, id, {{"expires", "3600"}}).at("state"), "成功");
    EXPECT_EQ(create(owner, id, {{"expires", "2592000"}}).at("state"), "成功");
}

// The token is only in the answer that made it: the database holds its
// SHA-256, the request log a mask, and the password is kept as scrypt.
TEST_F(ShareTest, TokenAndPasswordNeverStoredOrLoggedInClear) {
    std::string id;
    const auto path = link(newFile(), {{"password", "pw-in-clear"}}, &id);
    const std::string token = tokenOf(path);
    ASSERT_EQ(token.size(), 43u);
    const std::string row = sqlValue("SELECT * FROM shares WHERE id = " + id);
    EXPECT_EQ(row.find(token), std::string::npos);
    EXPECT_EQ(row.find("pw-in-clear"), std::string::npos);
    EXPECT_EQ(sqlValue("SELECT token_hash FROM shares WHERE id = " + id), sha256Hex(token));
    EXPECT_EQ(sqlValue("SELECT password FROM shares WHERE id = " + id).rfind("scrypt$15$8$1$", 0),
              0u);
    std::string dump;
    ASSERT_TRUE(runDbScript(
        {"sql", testDb()->dir, "-N", "-B", "-e", "SELECT * FROM shares; SELECT * FROM files"},
        &dump));
    EXPECT_EQ(dump.find(token), std::string::npos);

    // Every way the path reaches the log: an answer, a redirect, a 404.
    request("GET", path + "?x=1");
    request("GET", path + "/");
    request("PUT", path);
    postForm(port(), path, {{"password", "pw-in-clear"}});
    const std::string log = service().readLog();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("pw-in-clear"), std::string::npos);
    EXPECT_NE(log.find("\"GET /api/shared/*** HTTP/1.1 403"), std::string::npos) << log;
}

TEST_F(ShareTest, OwnersAndAdministratorsListAndRevoke) {
    std::string otherAccount;
    const std::string other = newUser("shr-other", "user", &otherAccount);
    std::string id;
    link(newFile(), {}, &id);
    auto idsIn = [](const boost::json::object& answer) {
        std::vector<std::string> ids;
        for (const auto& row : answer.at("rows").as_array()) ids.push_back(jsonText(row.at("id")));
        return ids;
    };
    auto contains = [](const std::vector<std::string>& ids, const std::string& wanted) {
        return std::find(ids.begin(), ids.end(), wanted) != ids.end();
    };
    EXPECT_TRUE(contains(idsIn(post("/api/share/list", {}, owner)), id));
    // Another user sees none of it, even asking for everyone's, and may not revoke.
    EXPECT_FALSE(contains(idsIn(post("/api/share/list", {{"all", "1"}}, other)), id));
    const auto refused = post("/api/share/revoke", {{"id", id}}, other);
    EXPECT_EQ(refused.at("message"), "权限不足");
    EXPECT_EQ(sqlValue("SELECT revoked IS NULL FROM shares WHERE id = " + id), "1");
    // An administrator sees it among everyone's and revokes it.
    EXPECT_FALSE(contains(idsIn(post("/api/share/list", {}, adminCookie())), id));
    const auto all = post("/api/share/list", {{"all", "1"}, {"pagesize", "500"}}, adminCookie());
    EXPECT_TRUE(contains(idsIn(all), id)) << boost::json::serialize(all);
    EXPECT_EQ(post("/api/share/revoke", {{"id", id}}, adminCookie()).at("state"), "成功");
    const auto mine = post("/api/share/list", {}, owner);
    for (const auto& row : mine.at("rows").as_array()) {
        if (jsonText(row.at("id")) != id) continue;
        EXPECT_EQ(row.at("state"), "revoked");
        EXPECT_EQ(row.at("revokedBy"), kAdminAccount);
        EXPECT_EQ(jsonText(row.at("owner")), ownerAccount);
    }
    EXPECT_EQ(post("/api/share/revoke", {{"id", "999999999999"}}, owner).at("message"),
              "分享链接不存在");
    EXPECT_EQ(post("/api/share/list", {}, "").at("message"), "请重新登录");
}

// Five password attempts a minute per link, counted in the database, so a
// second instance on the same catalogue refuses the sixth too; the right
// password is refused while throttled and works once the minute is over.
TEST_F(ShareTest, PasswordGuessingIsThrottledAcrossInstances) {
    std::string id;
    const auto path = link(newFile(), {{"password", "right one"}}, &id);
    for (int i = 0; i < 5; ++i) {
        const auto answer = unlock(path, "wrong " + std::to_string(i));
        EXPECT_EQ(answer.status, 403u);
        EXPECT_EQ(parseJson(answer.body).at("message"), "密码错误");
    }
    ServiceProcess second;
    ASSERT_TRUE(second.start()) << second.readStderr();
    for (unsigned short p : {port(), second.port()}) {
        const auto answer = postForm(p, path, {{"password", "right one"}});
        EXPECT_EQ(answer.status, 429u);
        const int retry = std::stoi(answer.header("Retry-After"));
        EXPECT_GE(retry, 1);
        EXPECT_LE(retry, 60);
    }
    sqlValue("UPDATE shares SET pw_window = pw_window - INTERVAL 61 SECOND WHERE id = " + id);
    const auto granted = postForm(second.port(), path, {{"password", "right one"}});
    ASSERT_EQ(granted.status, 200u);
    // A grant made by one instance opens the link on the other.
    const std::string cookie = cookiePair(granted.headerValues("Set-Cookie").at(0));
    EXPECT_NE(granted.headerValues("Set-Cookie").at(0).find("Path=" + path), std::string::npos);
    const auto file = request("GET", path, {{"Cookie", cookie}});
    EXPECT_EQ(file.status, 200u);
    EXPECT_EQ(file.body, content);
    // A grant is for its own link only.
    const auto otherPath = link(newFile(), {{"password", "right one"}});
    EXPECT_EQ(request("GET", otherPath, {{"Cookie", cookie}}).status, 403u);
}

// Against a catalogue database with only the contract's procedures the share
// routes say so, once on standard error, and nothing else changes.
TEST_F(ShareTest, ContractOnlyDatabaseAnswersNotAvailable) {
    ServiceProcess fixtures(fixtureServiceOptions());
    ASSERT_TRUE(fixtures.start()) << fixtures.readStderr();
    const auto cookie = adminCookie();
    for (const char* route : {"/api/share/create", "/api/share/list", "/api/share/revoke"}) {
        const auto answer = postForm(fixtures.port(), route, {{"id", "1"}}, cookie);
        EXPECT_EQ(answer.status, 501u) << route;
        const auto body = parseJson(answer.body);
        EXPECT_EQ(body.at("state"), "失败");
        EXPECT_NE(jsonText(body.at("message")).find("分享功能不可用"), std::string::npos);
    }
    const std::string path = "/api/shared/" + std::string(43, 'b');
    const auto get = testing_support::get(fixtures.port(), path);
    EXPECT_EQ(get.status, 501u);
    EXPECT_NE(get.body.find("分享功能不可用"), std::string::npos);
    EXPECT_EQ(postForm(fixtures.port(), path, {{"password", "x"}}).status, 501u);
    const std::string err = fixtures.readStderr();
    const auto first = err.find("share links off");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("share links off", first + 1), std::string::npos) << err;
}

}  // namespace
