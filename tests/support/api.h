#pragma once

#include "support/http_client.h"
#include "support/service.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The administrator that API tests create in the test database.
inline constexpr const char* kAdminAccount = "apiadmin";
inline constexpr const char* kAdminPassword = "admin-test-password";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The database holding the test-only procedures of tests/sql with odd answers.
inline constexpr const char* kFixtureDb = "varnelo_fixtures";

// The year hash in the stored paths of uploads made now.
std::string currentYearHash();

// Options of a service that calls the fixture procedures instead of the shipped
// ones. It signs with the test key, so cookies of the main service are valid
// there too. Loads the fixtures first.
ServiceProcess::Options fixtureServiceOptions();

// A name no other test (or earlier run on the same database) has used.
std::string uniqueName(const std::string& prefix);

boost::json::value parseJson(const std::string& text);

// A JSON value as the text a test compares: a string's own text, anything
// else serialized.
std::string jsonText(const boost::json::value& value);

// The output of SQL run in the test database (tab-separated rows, no final
// line feed); a failure to run it fails the test.
std::string sqlValue(const std::string& sql);

// One multipart/form-data part.
struct Part {
    std::string name;
    std::string content;
    std::string filename;  // empty: a text field
    bool withFilename = false;
};
std::string multipartBody(const std::vector<Part>& parts, const std::string& boundary);

// Base fixture of the API tests: the real binary against the test database,
// with the administrator present. Skips when the run has no test database.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override;

    unsigned short port() const { return service_->port(); }
    ServiceProcess& service() { return *service_; }

    // Signs in; the cookie to send back, or empty when the login failed.
    std::string signIn(const std::string& account, const std::string& password);
    std::string adminCookie();
    // Adds a user through the API as the administrator; the account's cookie.
    std::string newUser(const std::string& prefix, const std::string& role = "user",
                        std::string* accountOut = nullptr);

    // POSTs a URL-encoded form; the answer parsed as JSON (fails the test on non-JSON).
    boost::json::object post(const std::string& target, const Fields& fields,
                             const std::string& cookie);
    HttpResponse postRaw(const std::string& target, const Fields& fields,
                         const std::string& cookie);
    // Uploads one file with metadata; the JSON answer.
    boost::json::object upload(const std::string& cookie, const std::string& filename,
                               const std::string& content, const Fields& fields = {});
    // Searches with a JSON body; the JSON answer.
    boost::json::object search(const std::string& cookie, const std::string& body,
                               const std::string& query = "");

private:
    std::unique_ptr<ServiceProcess> service_;
    std::string adminCookie_;
};

}  // namespace testing_support
