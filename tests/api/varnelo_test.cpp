// The service shell through the real binary: start-up, static files, the
// router's answers and the request log.
#include "support/http_client.h"
#include "support/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace testing_support;

// Lines of the request log that belong to requests (not the router's own).
std::vector<std::string> requestLines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Calling rfind with start position 0 can match only at the beginning of the line, so this
        // is a prefix test. A request line that mentions "[varnelo" further along still counts.
        // Empty lines are dropped, so callers can compare exact counts.
        if (line.rfind("[varnelo", 0) != 0 && !line.empty()) out.push_back(line);
    }
    return out;
}

// The log line is written after the answer is composed; give it a moment.
std::string waitForLog(const ServiceProcess& service, std::size_t lines) {
    std::string log;
    // Polls up to 200 times, 10 ms apart, so about two seconds at most. When time runs out the
    // last text read is returned even if it is short, so callers must check the number of lines
    // themselves.
    for (int i = 0; i < 200; ++i) {
        log = service.readLog();
        if (requestLines(log).size() >= lines) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
}

// gtest builds a new fixture object for each test, so each one runs its own service process. Tests
// that expect an exact number of log lines depend on this.
class ShellTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes gtest skip the test body, so the tests below can assume a
    // running service. The process's standard output is added to the failure message.
    void SetUp() override { ASSERT_TRUE(service.start()) << service.readStdout(); }
    ServiceProcess service;
};

TEST_F(ShellTest, ServesFrontPageAndRedirectsIndex) {
    const auto root = get(service.port(), "/");
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(root.body, readFile(std::filesystem::path(VARNELO_SOURCE_DIR) / "html/index.html"));
    EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(root.header("Last-Modified").empty());

    // The redirect target is relative: "./" resolved against "/index.html" gives "/", and it would
    // still be right if the pages were mounted below a prefix.
    const auto index = get(service.port(), "/index.html");
    EXPECT_EQ(index.status, 301u);
    EXPECT_EQ(index.header("Location"), "./");

    // A HEAD answer carries no body, but its Content-Length must be the size the GET above
    // delivered, which is why that body is reused for the comparison.
    HttpRequest head;
    head.method = "HEAD";
    head.target = "/";
    const auto headAnswer = send(service.port(), head);
    EXPECT_EQ(headAnswer.status, 200u);
    EXPECT_EQ(headAnswer.header("Content-Length"), std::to_string(root.body.size()));
}

TEST_F(ShellTest, UnmatchedRequestsGet404AndALogLine) {
    struct Case {
        const char* method;
        const char* target;
    };
    // Known paths with the wrong method stand beside a path that does not exist. Each must give a
    // plain 404, so a method mismatch is not told apart with a 405, and HEAD is not served by the
    // GET route for "/search".
    const Case cases[] = {{"PUT", "/api/login"},
                          {"GET", "/api/login"},
                          {"HEAD", "/search"},
                          {"GET", "/no/such/page"}};
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        const auto answer = send(service.port(), request);
        EXPECT_EQ(answer.status, 404u) << c.method << " " << c.target;
        EXPECT_EQ(answer.header("Content-Type"), "text/plain") << c.target;
        if (std::string(c.method) != "HEAD") {
            EXPECT_EQ(answer.body, "404 page not found");
        }
    }
    // Requests are sent one after another, each waiting for its answer, so line i of the log is
    // expected to belong to case i.
    const auto lines = requestLines(waitForLog(service, std::size(cases)));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The opening quote and the text after the target pin both ends of the request, so a
        // longer path or a different status cannot match by accident.
        EXPECT_NE(lines[i].find(std::string("\"") + cases[i].method + " " + cases[i].target +
                                " HTTP/1.1 404 "),
                  std::string::npos)
            << lines[i];
    }
}

TEST_F(ShellTest, TrailingSlashRedirectsKeepTheQueryAndWriteNoLogLine) {
    struct Case {
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        const char* location;
    };
    // GET is redirected with 301 and POST with 307, which obliges the client to repeat the method
    // and body. The forwarded prefix is cleaned before use: "/app//sub/../v1/" becomes "/app/v1",
    // giving "/app/v1/search". Backslashes are dropped and leading slashes collapse, so
    // "//evil.example\x" becomes "/evil.examplex", a path on the same host.
    const Case cases[] = {
        {"GET", "/search/", {}, 301, "/search"},
        {"GET", "/search/?query=a%20b", {}, 301, "/search?query=a%20b"},
        {"POST", "/api/login/", {}, 307, "/api/login"},
        {"POST", "/api/get-user-info/list/", {}, 307, "/api/get-user-info/list"},
        {"GET", "/search/", {{"X-Forwarded-Prefix", "/app//sub/../v1/"}}, 301, "/app/v1/search"},
        {"GET",
         "/search/",
         {{"X-Forwarded-Prefix", "//evil.example\\x"}},
         301,
         "/evil.examplex/search"},
        // Prefixes that clean to the root add nothing: a Location of
        // "//search" would name another host.
        {"GET", "/search/", {{"X-Forwarded-Prefix", "/"}}, 301, "/search"},
        {"GET", "/search/", {{"X-Forwarded-Prefix", "//"}}, 301, "/search"},
        {"GET", "/search/", {{"X-Forwarded-Prefix", "/.."}}, 301, "/search"},
        {"GET", "/search/", {{"X-Forwarded-Prefix", "/./"}}, 301, "/search"},
        {"GET", "/search/", {{"X-Forwarded-Prefix", "/\\/"}}, 301, "/search"},
        {"POST", "/api/login/", {{"X-Forwarded-Prefix", "//"}}, 307, "/api/login"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        request.headers = c.headers;
        const auto answer = send(service.port(), request);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.header("Location"), c.location) << c.target;
    }
    // A request that does get a line, to know the log is being written.
    get(service.port(), "/missing");
    // The request for "/missing" goes last, so once its line shows up, a line written for an
    // earlier redirect would raise the count above one.
    const auto lines = requestLines(waitForLog(service, 1));
    ASSERT_EQ(lines.size(), 1u) << "redirects must not be logged";
    EXPECT_NE(lines[0].find("/missing"), std::string::npos);
}

// The order of the steps matters. A file added after the start has no route and gives 404, a
// changed file is served with its new content, and a removed one gives 404 instead of a remembered
// copy. Each temporary ofstream closes at the end of its statement, so the data is on disk before
// the next request.
TEST_F(ShellTest, StaticFilesAreFixedAtStartButReadWhenServed) {
    const auto html = service.dir() / "html";
    std::ofstream(html / "late.txt") << "late";
    EXPECT_EQ(get(service.port(), "/late.txt").status, 404u);
    std::ofstream(html / "index.html") << "<p>changed</p>";
    EXPECT_EQ(get(service.port(), "/").body, "<p>changed</p>");
    std::filesystem::remove(html / "index.html");
    EXPECT_EQ(get(service.port(), "/").status, 404u);
}

TEST(ShellStaticTest, WithoutHtmlTheApiStillServes) {
    ServiceProcess service({.config = "", .writeConfig = true, .html = false});
    ASSERT_TRUE(service.start());
    EXPECT_EQ(get(service.port(), "/").status, 404u);
    // An OPTIONS request needs no session or body, yet its "success" answer shows that the API
    // routes are registered even though "/" has nothing to serve.
    HttpRequest probe;
    probe.method = "OPTIONS";
    probe.target = "/api/upload";
    const auto answer = send(service.port(), probe);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "success");
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ShellTest, LogLineFormat) {
    get(service.port(), "/missing?query=abc&x=%20",
        {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}, {"User-Agent", "tester/1.0"}});
    get(service.port(), "/", {{"X-Real-Ip", " 198.51.100.4 "}});
    const auto lines = requestLines(waitForLog(service, 2));
    ASSERT_EQ(lines.size(), 2u);
    // The zone may be a name or a numeric offset. The duration units are alternatives, not a
    // character class, because "µ" takes more than one byte in UTF-8. The line ends with a space
    // and a single quote after the quoted user agent, and the pattern requires that.
    const std::regex format(
        R"(^203\.0\.113\.7 - \[[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [A-Za-z0-9+-]+\] )"
        R"("GET /missing\?query=abc&x=%20 HTTP/1\.1 404 [0-9.]+(ns|µs|ms|s) "tester/1\.0" "$)");
    EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
    EXPECT_EQ(lines[1].rfind("198.51.100.4 - [", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("\"GET / HTTP/1.1 200 "), std::string::npos) << lines[1];
    // With no User-Agent sent, the field stays as an empty pair of quotes, followed by the same
    // closing quote.
    EXPECT_TRUE(lines[1].ends_with(" \"\" \"")) << lines[1];
}

TEST_F(ShellTest, RestartEmptiesTheLog) {
    get(service.port(), "/missing");
    // Waits until the line has really been written; otherwise an empty log after the restart would
    // prove nothing.
    waitForLog(service, 1);
    service.stop();
    ASSERT_TRUE(service.start());
    const auto log = service.readLog();
    EXPECT_TRUE(requestLines(log).empty()) << log;
    // The router's own output must start at the first byte, which shows the file was truncated and
    // not appended to.
    EXPECT_EQ(log.rfind("[varnelo", 0), 0u);
}

TEST_F(ShellTest, MalformedRequestsAreRefusedAndServiceKeepsServing) {
    const auto badEscape = sendRaw(service.port(), "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(badEscape.rfind("HTTP/1.1 400 ", 0), 0u) << badEscape;
    const auto garbage = sendRaw(service.port(), "NOT HTTP\r\n\r\n");
    EXPECT_EQ(garbage.rfind("HTTP/1.1 400 ", 0), 0u) << garbage;
    // 2U << 20U is 2,097,152, so the target alone is 2 MiB long. The failure message is cut to 80
    // characters because an answer could be large.
    const auto huge = sendRaw(
        service.port(), "GET /" + std::string(2U << 20U, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(huge.rfind("HTTP/1.1 431 ", 0), 0u) << huge.substr(0, 80);
    EXPECT_EQ(get(service.port(), "/").status, 200u);
}

TEST(ShellConfigTest, EmptyLogFileLogsToStandardOutput) {
    ServiceProcess service(
        {.config = std::string(R"({"Host":"127.0.0.1","Port":"{port}","LogFile":"",)") +
                   R"("SessionKey":")" + kTestSessionKey + "\"}"});
    ASSERT_TRUE(service.start());
    get(service.port(), "/nothing-here");
    std::string out;
    // The log goes to standard output here, so waitForLog, which reads the log file, cannot be
    // used. The loop has the same limit of about two seconds.
    for (int i = 0; i < 200 && out.find("/nothing-here") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out = service.readStdout();
    }
    EXPECT_NE(out.find("\"GET /nothing-here HTTP/1.1 404 "), std::string::npos) << out;
}

TEST(ShellConfigTest, NumberPortIsSkipped) {
    // The file's port is a JSON number, so the default 9800 stays; the host is
    // still applied. The log names the address the service listens on.
    ServiceProcess service({.config = std::string(R"({"Host":"127.0.0.1","Port":8080,)") +
                                      R"("SessionKey":")" + kTestSessionKey + "\"}"});
    ASSERT_TRUE(service.launch());  // 9800 may be taken here; the log says what was tried
    std::string log;
    for (int i = 0; i < 200 && log.find("Listening") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = service.readLog();
    }
    EXPECT_NE(log.find("Listening and serving HTTP on 127.0.0.1:9800"), std::string::npos) << log;
}

TEST(ShellConfigTest, StartFailuresEndWithStatusOne) {
    struct Case {
        const char* name;
        std::string config;
        bool logsDir;
        std::string stdoutText;
    };
    const std::string key = kTestSessionKey;
    // Dropping the first character with key.substr(1) leaves a key one byte too short. The
    // database case matches only the fixed start of its message, since the reason after it may
    // vary; the closing "start failed." is checked separately for every case.
    const Case cases[] = {
        {"missing key", R"({"Host":"127.0.0.1","Port":"{port}"})", true, "start failed.\n"},
        {"31-byte key",
         R"({"Host":"127.0.0.1","Port":"{port}","SessionKey":")" + key.substr(1) + "\"}", true,
         "start failed.\n"},
        {"no logs directory", R"({"Host":"127.0.0.1","Port":"{port}","SessionKey":")" + key + "\"}",
         false, "can not open file: ./logs/varnelo.log\nstart failed.\n"},
        {"unusable database port",
         R"({"Host":"127.0.0.1","Port":"{port}","Db":{"Port":"x"},"SessionKey":")" + key + "\"}",
         true, "open db failed: "},
        // The log directory is judged first, even when the key is missing too.
        {"missing key and no logs directory", R"({"Host":"127.0.0.1","Port":"{port}"})", false,
         "can not open file: ./logs/varnelo.log\nstart failed.\n"},
    };
    for (const auto& c : cases) {
        ServiceProcess service({.config = c.config, .logsDir = c.logsDir});
        // The log is opened, and emptied, before the key and the database
        // settings are judged: a start that fails on them leaves an empty log.
        const auto log = service.dir() / "logs" / "varnelo.log";
        // An old line is planted before the start so that emptying the file can be observed.
        // Without a logs directory there is nowhere to put it.
        if (c.logsDir) std::ofstream(log) << "yesterday's line\n";
        EXPECT_FALSE(service.start()) << c.name;
        EXPECT_EQ(service.waitExit(), 1) << c.name;
        const std::string out = service.readStdout();
        EXPECT_NE(out.find(c.stdoutText), std::string::npos) << c.name << ": " << out;
        EXPECT_TRUE(out.ends_with("start failed.\n")) << c.name << ": " << out;
        EXPECT_EQ(out.find(key), std::string::npos) << "the key must never be printed";
        if (c.logsDir) {
            EXPECT_EQ(readFile(log).find("yesterday"), std::string::npos) << c.name;
        }
    }
}

TEST(ShellConfigTest, BusyPortIsReportedOnStandardError) {
    ServiceProcess first;
    ASSERT_TRUE(first.start());
    // The port is written as a JSON string, because a number would be skipped and the default 9800
    // used, and the two services would then not collide.
    ServiceProcess second({.config = std::string(R"({"Host":"127.0.0.1","Port":")") +
                                     std::to_string(first.port()) + R"(","SessionKey":")" +
                                     kTestSessionKey + "\"}"});
    // The result of start is ignored because failure is expected; the exit status and standard
    // error decide. The first service stays alive to the end of the test and so keeps the port
    // occupied.
    second.start();
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_NE(second.readStderr().find("listen tcp 127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << second.readStderr();
}

}  // namespace
