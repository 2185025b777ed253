/*
 * Feeds small JSON texts to a default-constructed Config and checks which members applyJson
 * changes. A row pairs a text with the full Config it should produce, built from the defaults by
 * with(), so members that must stay untouched are checked along with those that change. A separate
 * test covers how Address() joins host and port.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace {

struct ConfigCase {
    const char* name;
    const char* json;
    Config expected;
};

// Takes a plain function pointer, so the lambdas passed in must not capture anything. Starting
// from the defaults keeps the rows valid when a default value changes.
Config with(void (*change)(Config&)) {
    Config c;
    change(c);
    return c;
}

TEST(ConfigTest, ReadingRules) {
    // What matters is where the text breaks: an error inside the first object leaves the defaults,
    // while text after its closing brace comes too late to undo Host = "h".
    const ConfigCase cases[] = {
        {"number port is skipped", R"({"Port": 8080, "Host": "127.0.0.1"})",
         with([](Config& c) { c.Host = "127.0.0.1"; })},
        {"keys in any case", R"({"host": "h", "LOGFILE": "", "sessionkey": "k"})",
         with([](Config& c) {
             c.Host = "h";
             c.LogFile = "";
             c.SessionKey = "k";
         })},
        {"db members overlay defaults", R"({"Db": {"Host": "db.local"}})",
         with([](Config& c) { c.Db.Host = "db.local"; })},
        {"syntax error applies nothing", R"({"Host": "h", "Port": "1",})", Config{}},
        {"syntax error after the members", R"({"Host": "h"} trailing)",
         with([](Config& c) { c.Host = "h"; })},
        {"unclosed brace applies nothing", R"({"Host": "h")", Config{}},
        {"second object ignored", R"({"Host": "a"}{"Host": "b"})",
         with([](Config& c) { c.Host = "a"; })},
        {"last occurrence wins", R"({"Port": "1", "PORT": "2"})",
         with([](Config& c) { c.Port = "2"; })},
        {"null leaves the default", R"({"Port": null})", Config{}},
        {"array is not applied", R"(["Host"])", Config{}},
        {"null document", "null", Config{}},
        {"wrong-typed db skipped", R"({"Db": "x", "Port": "7"})",
         with([](Config& c) { c.Port = "7"; })},
        {"wrong-typed db member skipped", R"({"Db": {"Port": 3306, "User": "u"}})",
         with([](Config& c) { c.Db.User = "u"; })},
        {"escapes decoded, no trimming", R"({"Db": {"Password": " p\u00e4:@\"x "}})",
         with([](Config& c) { c.Db.Password = " p\xC3\xA4:@\"x "; })},
        {"unknown members ignored", R"({"Other": {"Host": "x"}, "Host": "y"})",
         with([](Config& c) { c.Host = "y"; })},
        {"long s folds to s", "{\"Ho\xC5\xBFt\": \"folded\"}",
         with([](Config& c) { c.Host = "folded"; })},
    };
    for (const auto& c : cases) {
        // A fresh Config for each row, so nothing applied by an earlier text carries over.
        Config config;
        config.applyJson(c.json);
        const Config& e = c.expected;
        EXPECT_EQ(config.Host, e.Host) << c.name;
        EXPECT_EQ(config.Port, e.Port) << c.name;
        EXPECT_EQ(config.LogFile, e.LogFile) << c.name;
        EXPECT_EQ(config.SessionKey, e.SessionKey) << c.name;
        EXPECT_EQ(config.Db.Host, e.Db.Host) << c.name;
        EXPECT_EQ(config.Db.Port, e.Db.Port) << c.name;
        EXPECT_EQ(config.Db.User, e.Db.User) << c.name;
        EXPECT_EQ(config.Db.Password, e.Db.Password) << c.name;
        EXPECT_EQ(config.Db.Db, e.Db.Db) << c.name;
    }
}

TEST(ConfigTest, Address) {
    Config config;
    config.Host = "127.0.0.1";
    // Port is not set here, so 9800 is the default and this line fails if that default changes.
    EXPECT_EQ(config.Address(), "127.0.0.1:9800");
}

}  // namespace
