// What the API tests of the catalogue's entry routes (search, details, edits,
// removal) share: the members each answer has, a service on the fixture
// procedures, and a fixture that seeds entries and reads answers.
#pragma once

#include "support/api.h"
#include "support/database.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace catalogue_routes {

using namespace testing_support;
using boost::json::serialize;

inline constexpr std::int64_t kInt64Max = 9223372036854775807LL;

inline std::vector<std::string> keysOf(const boost::json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

inline std::string text(const boost::json::value& value) { return std::string(value.as_string()); }

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A service on the fixture procedures, sharing the test key so that cookies
// of the main service are valid there too.
inline std::unique_ptr<ServiceProcess> startFixtureService() {
    const ServiceProcess::Options options = fixtureServiceOptions();
    auto service = std::make_unique<ServiceProcess>(options);
    EXPECT_TRUE(service->start()) << service->readStderr();
    return service;
}

inline const std::vector<std::string> kSearchKeys = {"state",     "code",      "message",  "pageid",
                                                     "totalRows", "totalPage", "pagesize", "rows"};
inline const std::vector<std::string> kHitKeys = {"id",   "name",     "fname",    "product", "type",
                                                  "time", "uploader", "download", "editable"};
inline const std::vector<std::string> kDetailKeys = {
    "state",   "code",     "message", "id",    "name",    "path",    "title",  "link", "type",
    "product", "uploader", "mtime",   "ptype", "version", "svnpath", "tester", "text", "asso"};
inline const std::vector<std::string> kEnvelopeKeys = {"state", "code", "message"};

class CatalogueTest : public ApiTest {
protected:
    HttpResponse searchRaw(const std::string& method, const std::string& target,
                           const std::string& body, const std::string& cookie,
                           unsigned short toPort = 0) {
        HttpRequest request;
        request.method = method;
        request.target = target;
        if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
        request.body = body;
        return send(toPort != 0 ? toPort : port(), request);
    }

    boost::json::object json(const HttpResponse& answer) {
        const auto value = parseJson(answer.body);
        return value.is_object() ? value.as_object() : boost::json::object{};
    }

    boost::json::object postTo(unsigned short toPort, const std::string& target,
                               const Fields& fields, const std::string& cookie) {
        const auto answer = postForm(toPort, target, fields, cookie);
        EXPECT_EQ(answer.status, 200u);
        return json(answer);
    }

    // The id of the one entry of `product`.
    std::string idOf(const std::string& product, const std::string& cookie) {
        const auto answer = search(cookie, R"({"query":")" + product + R"("})");
        const auto& rows = answer.at("rows").as_array();
        EXPECT_EQ(rows.size(), 1u) << serialize(answer);
        return rows.empty() ? std::string() : text(rows[0].at("id"));
    }

    // `count` entries of `product`, i = 1..count, entry i being i seconds old;
    // every fifth uploaded by `owner`, the others by the administrator.
    void seed(const std::string& product, int count, const std::string& owner) {
        const auto db = testDb();
        const std::string sql =
            "INSERT INTO files (name, path, link, title, `type`, product, uploader, mtime) "
            "WITH RECURSIVE seq (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
            std::to_string(count) +
            ") SELECT CONCAT('seed-', LPAD(i, 3, '0'), '.txt'), CONCAT('./seed/', '" + product +
            "', '/', i), CONCAT('/seed/', '" + product +
            "', '/', i), CONCAT('title-', LPAD(i, 3, '0')), IF(i % 2 = 0, 'even', 'odd'), '" +
            product + "', IF(i % 5 = 0, '" + owner + "', '" + kAdminAccount +
            "'), NOW() - INTERVAL i SECOND FROM seq; "
            "INSERT INTO files_search (mtime, id, hay) SELECT mtime, id, "
            "CAST(LOWER(CONCAT_WS(' ', name, title, `type`, product, ptype, version, tester, "
            "`text`)) AS BINARY) FROM files WHERE product = '" +
            product + "'";
        ASSERT_TRUE(editCatalogue(db->dir, sql));
    }
};

}  // namespace catalogue_routes
