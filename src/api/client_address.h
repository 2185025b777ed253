#pragma once

// The address a request comes from, as far as it can be trusted: the
// connection's peer, unless the peer is one of the configured proxies
// (`TrustedProxies`); then the hop that proxy saw, from X-Forwarded-For read
// right to left past every trusted hop. A client cannot choose the address
// by sending the header itself, since an untrusted peer's header is ignored.

#include "platform/http/http.h"

#include <string>
#include <string_view>
#include <vector>

class TrustedProxies {
public:
    // A list of addresses and networks ("10.0.0.0/8", "::1"), separated by
    // commas or blanks. False with the offending item when one is not that.
    bool parse(std::string_view list, std::string& error);
    bool trusts(std::string_view address) const;
    bool empty() const { return networks_.empty(); }

private:
    struct Network {
        bool v6 = false;
        unsigned char bytes[16] = {};
        unsigned prefix = 0;
    };
    std::vector<Network> networks_;
};

// The client of a request whose peer is `peer` and whose X-Forwarded-For
// fields, joined by commas in order, are `forwarded`.
std::string clientAddressOf(std::string_view peer, std::string_view forwarded,
                            const TrustedProxies& proxies);

// The service's proxies, set once at start before serving.
void setTrustedProxies(TrustedProxies proxies);
const TrustedProxies& trustedProxies();

// The client of `request` under the service's proxies.
std::string clientAddress(const platform::Request& request);
