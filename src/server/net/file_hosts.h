// Which HOST[:PORT]s name this server in the download URLs it hands one connection: the only places
// that connection's messages may link to (documents/rules.h).
#pragma once

#include "server/documents/rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunvik::server {

struct LocalEnd {
    std::string address; // the socket's own address, as text ("127.0.0.1", "::1")
    std::uint16_t port = 0;
    bool secure = false; // TLS on this listener: a Host without a port means 443, else 80
};

// `publicHost` (--public-url) when given: nothing else. Otherwise the connection's Host header when it
// names the address and port the connection really reached (an IP literal of them, or "localhost" on
// loopback), and the bound address unless it is a wildcard. A Host header is the client's word: a name
// the server cannot check against its own address would let a sender name any host, so a server
// reached by name or through a proxy is given --public-url.
[[nodiscard]] FileHosts fileHostsFor(const std::optional<std::string>& publicHost,
                                     std::string_view hostHeader, const LocalEnd& local,
                                     const std::string& boundAddress);

} // namespace lunvik::server
