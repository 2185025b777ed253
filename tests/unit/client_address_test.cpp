// Which address a request counts under: the peer, unless a trusted proxy
// names the client.
#include "api/client_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ClientAddress, PeerUnlessATrustedProxyVouches) {
    TrustedProxies proxies;
    std::string bad;
    ASSERT_TRUE(proxies.parse("10.0.0.0/8, 192.0.2.7 2001:db8::/32", bad));
    struct Case {
        const char* peer;
        const char* forwarded;
        const char* client;
    } cases[] = {
        // An untrusted peer's header counts for nothing.
        {"203.0.113.5", "198.51.100.1", "203.0.113.5"},
        {"203.0.113.5", "", "203.0.113.5"},
        // A trusted proxy: the hop it saw, right to left past trusted hops.
        {"192.0.2.7", "198.51.100.1", "198.51.100.1"},
        {"192.0.2.7", "6.6.6.6, 198.51.100.1", "198.51.100.1"},
        {"192.0.2.7", "6.6.6.6, 198.51.100.1, 10.1.2.3", "198.51.100.1"},
        {"10.9.9.9", "198.51.100.1,10.1.2.3 , 10.0.0.1", "198.51.100.1"},
        // A trusted proxy without the header, or with only trusted hops.
        {"192.0.2.7", "", "192.0.2.7"},
        {"192.0.2.7", "10.0.0.2", "10.0.0.2"},
        // Garbage ends the chain at the last address vouched for.
        {"192.0.2.7", "198.51.100.1, not-an-address", "192.0.2.7"},
        {"192.0.2.7", "198.51.100.1, unknown, 10.0.0.3", "10.0.0.3"},
        // IPv4 through a dual-stack listener, and IPv6.
        {"::ffff:192.0.2.7", "198.51.100.1", "198.51.100.1"},
        {"2001:db8::1", "2001:db9::5", "2001:db9::5"},
        {"2001:db9::1", "198.51.100.1", "2001:db9::1"},
        // The edge of a network.
        {"11.0.0.0", "198.51.100.1", "11.0.0.0"},
        {"10.255.255.255", "198.51.100.1", "198.51.100.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientAddressOf(c.peer, c.forwarded, proxies), c.client)
            << c.peer << " | " << c.forwarded;
    }
    EXPECT_EQ(clientAddressOf("192.0.2.7", "198.51.100.1", TrustedProxies{}), "192.0.2.7");
}

TEST(ClientAddress, ProxyListsThatAreNotAddressesAreRefused) {
    for (const char* list : {"10.0.0.0/33", "::/129", "proxy.example", "10.0.0.1/", "1.2.3"}) {
        TrustedProxies proxies;
        std::string bad;
        EXPECT_FALSE(proxies.parse(list, bad)) << list;
        EXPECT_FALSE(bad.empty());
    }
    TrustedProxies proxies;
    std::string bad;
    EXPECT_TRUE(proxies.parse("", bad));
    EXPECT_TRUE(proxies.empty());
    EXPECT_TRUE(proxies.parse("0.0.0.0/0", bad));
    EXPECT_TRUE(proxies.trusts("8.8.8.8"));
    EXPECT_FALSE(proxies.trusts("::1"));
}

}  // namespace
