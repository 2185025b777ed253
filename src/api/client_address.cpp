/*
 * Finds the address a request is attributed to and holds the list of proxies whose X-Forwarded-For
 * entries count. Configured networks and request addresses both pass through one conversion to
 * bytes, so they compare in the same form. The list is parsed first and installed for the service;
 * clientAddress then joins a request's header fields and lets clientAddressOf walk them.
 */
#include "api/client_address.h"

#include "platform/codec/text.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstring>

namespace {

using boost::asio::ip::address;

// IPv4 fills the first 4 bytes of out and leaves the rest zero, IPv6 fills all 16. On false, v6
// and out are untouched.
bool bytesOf(std::string_view text, bool& v6, unsigned char (&out)[16]) {
    boost::system::error_code ec;
    address a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return false;
    // An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        // Unmapped, it can match an IPv4 entry; as IPv6 it would fail the family check in trusts.
        a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    std::memset(out, 0, sizeof out);
    v6 = a.is_v6();
    if (v6) {
        const auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out);
    } else {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out);
    }
    return true;
}

TrustedProxies& serviceProxies() {
    static TrustedProxies proxies;
    return proxies;
}

}  // namespace

bool TrustedProxies::parse(std::string_view list, std::string& error) {
    // A failed parse keeps the entries read before the bad item, so the list is meant for use only
    // after true.
    networks_.clear();
    std::size_t pos = 0;
    while (pos < list.size()) {
        const std::size_t end = list.find_first_of(", \t", pos);
        const std::string_view item =
            list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? list.size() : end + 1;
        if (item.empty()) continue;
        Network network;
        const std::size_t slash = item.find('/');
        if (!bytesOf(item.substr(0, slash), network.v6, network.bytes)) {
            error = std::string(item);
            return false;
        }
        // A mapped address is IPv4 by now, so its prefix is counted out of 32.
        const unsigned bits = network.v6 ? 128 : 32;
        network.prefix = bits;
        if (slash != std::string_view::npos) {
            const auto prefix =
                platform::text::wholeNumber<unsigned>(item.substr(slash + 1), {}, 0, bits);
            if (!prefix) {
                error = std::string(item);
                return false;
            }
            network.prefix = *prefix;
        }
        networks_.push_back(network);
    }
    return true;
}

bool TrustedProxies::trusts(std::string_view address) const {
    if (networks_.empty()) return false;
    bool v6 = false;
    unsigned char bytes[16];
    if (!bytesOf(address, v6, bytes)) return false;
    return std::any_of(networks_.begin(), networks_.end(), [&](const Network& n) {
        if (n.v6 != v6) return false;
        // A /20 compares 2 whole bytes, then 4 bits under mask 0xF0: third bytes 0 and 15 match
        // each other, 0 and 16 do not.
        const unsigned whole = n.prefix / 8;
        const unsigned rest = n.prefix % 8;
        if (std::memcmp(n.bytes, bytes, whole) != 0) return false;
        // Needed for /128 too, where whole is 16 and bytes[16] would lie past the array.
        if (rest == 0) return true;
        const auto mask = static_cast<unsigned char>(0xFFU << (8 - rest));
        return (n.bytes[whole] & mask) == (bytes[whole] & mask);
    });
}

std::string clientAddressOf(std::string_view peer, std::string_view forwarded,
                            const TrustedProxies& proxies) {
    std::string_view client = peer;
    if (!proxies.trusts(client)) return std::string(client);
    // Right to left: each hop was added by the one after it, and only a
    // trusted one's word counts.
    std::string_view rest = forwarded;
    // With "A, B, C" from a listed peer, C listed and B not, client becomes C, then B, and A is
    // never read. If every hop is listed, the leftmost one is returned.
    while (!rest.empty()) {
        const std::size_t comma = rest.rfind(',');
        const std::string_view hop =
            platform::text::trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1),
                                 platform::text::kWhiteSpace);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
        bool v6 = false;
        unsigned char bytes[16];
        // Something that is no address ends the chain: the last address
        // vouched for stands.
        if (!bytesOf(hop, v6, bytes)) break;
        client = hop;
        if (!proxies.trusts(client)) break;
    }
    return std::string(client);
}

void setTrustedProxies(TrustedProxies proxies) { serviceProxies() = std::move(proxies); }

const TrustedProxies& trustedProxies() { return serviceProxies(); }

std::string clientAddress(const platform::Request& request) {
    const TrustedProxies& proxies = trustedProxies();
    if (proxies.empty()) return request.peerHost;
    std::string forwarded;
    for (const auto& field : request.headers) {
        if (!boost::beast::iequals(field.name_string(), "X-Forwarded-For")) continue;
        // Repeated fields become one chain, so the last field's last hop is read first.
        if (!forwarded.empty()) forwarded += ',';
        forwarded += field.value();
    }
    return clientAddressOf(request.peerHost, forwarded, proxies);
}
