// A streamed answer on the wire: how a body of unknown length is framed and
// cut off when its producer fails.
#include "platform/server/http_connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

// The answer as the client receives it, the connection closed after it.
std::string written(const std::string& protocol, bool head, platform::Response& response,
                    bool* ok = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
            if (n > 0) {
                received.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                break;
            } else {
                ::usleep(1000);
            }
        }
    });
    const bool result = platform::writeResponse(fds[0], protocol, head, true, response);
    if (ok != nullptr) *ok = result;
    ::close(fds[0]);
    reader.join();
    ::close(fds[1]);
    return received;
}

platform::Response streamed(std::string first, std::size_t bigSize, bool fails = false) {
    platform::Response response;
    response.headers.set("Content-Type", "application/zip");
    response.stream = [first, bigSize, fails](platform::BodyWriter& out) {
        if (!out.write(first)) return false;
        if (!out.write(std::string(bigSize, 'x'))) return false;
        return !fails;
    };
    return response;
}

std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(BodyStream, Http11SendsChunksAndTheLastChunk) {
    // A small write is held back and leaves with the large one in one chunk.
    auto response = streamed("head", 70000);
    const std::string answer = written("HTTP/1.1", false, response);
    EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
    EXPECT_EQ(bodyOf(answer), "11174\r\nhead" + std::string(70000, 'x') + "\r\n0\r\n\r\n");
}

TEST(BodyStream, SmallWritesGatherUntilTheEnd) {
    auto response = streamed("ab", 3);
    EXPECT_EQ(bodyOf(written("HTTP/1.1", false, response)), "5\r\nabxxx\r\n0\r\n\r\n");
}

TEST(BodyStream, Http10EndsWithTheConnection) {
    auto response = streamed("ab", 3);
    const std::string answer = written("HTTP/1.0", false, response);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(bodyOf(answer), "abxxx");
}

TEST(BodyStream, HeadRunsNoProducer) {
    auto response = streamed("ab", 3);
    EXPECT_EQ(bodyOf(written("HTTP/1.1", true, response)), "");
}

TEST(BodyStream, AFailedProducerLeavesTheBodyUnfinished) {
    // No last chunk: the client can tell the body is incomplete.
    auto response = streamed("ab", 70000, true);
    bool ok = true;
    const std::string body = bodyOf(written("HTTP/1.1", false, response, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(body.find("0\r\n\r\n"), std::string::npos);
}

}  // namespace
