#include "server/net/file_hosts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

namespace lunvik::server {
namespace {

struct HostPort {
    std::string_view host; // without brackets
    std::optional<std::uint16_t> port;
};

std::optional<HostPort> split(std::string_view text) {
    HostPort out;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        out.host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                return std::nullopt;
            }
            portText = rest.substr(1);
        }
    } else {
        const auto colon = text.find(':');
        if (colon != text.rfind(':')) {
            return std::nullopt; // an IPv6 address without brackets has no place in a Host
        }
        out.host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = text.substr(colon + 1);
        }
    }
    if (text.find(':') != std::string_view::npos && !text.starts_with('[') && portText.empty()) {
        return std::nullopt;
    }
    if (!portText.empty()) {
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
            return std::nullopt;
        }
        out.port = static_cast<std::uint16_t>(port);
    }
    if (out.host.empty()) {
        return std::nullopt;
    }
    return out;
}

// The 16 bytes of an IPv4 (as v4-mapped) or IPv6 address.
std::optional<std::array<unsigned char, 16>> parseAddress(std::string_view text) {
    std::array<unsigned char, 16> out{};
    if (text.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    in_addr v4{};
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, buffer, &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

bool isLoopback(const std::array<unsigned char, 16>& a) {
    static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        a[10] == 0xff && a[11] == 0xff;
    return a == kV6Loopback || (mapped && a[12] == 127);
}

bool isWildcard(const std::array<unsigned char, 16>& a) {
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        a[10] == 0xff && a[11] == 0xff;
    return std::all_of(a.begin(), a.end(), [](unsigned char b) { return b == 0; }) ||
           (mapped && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
}

bool isLocalhost(std::string_view host) {
    constexpr std::string_view kName = "localhost";
    return host.size() == kName.size() &&
           std::equal(host.begin(), host.end(), kName.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Whether the Host header names the address and port this connection reached.
bool namesLocalEnd(std::string_view hostHeader, const LocalEnd& local) {
    const auto parts = split(hostHeader);
    const auto localAddress = parseAddress(local.address);
    if (!parts || !localAddress) {
        return false;
    }
    const std::uint16_t port = parts->port.value_or(local.secure ? 443 : 80);
    if (port != local.port) {
        return false;
    }
    if (isLocalhost(parts->host)) {
        return isLoopback(*localAddress);
    }
    const auto named = parseAddress(parts->host);
    // An IPv6 literal comes in brackets, an IPv4 one without.
    const bool bracketed = hostHeader.starts_with('[');
    return named && *named == *localAddress && bracketed == (parts->host.find(':') != std::string_view::npos);
}

} // namespace

FileHosts fileHostsFor(const std::optional<std::string>& publicHost, std::string_view hostHeader,
                       const LocalEnd& local, const std::string& boundAddress) {
    if (publicHost) {
        return {*publicHost};
    }
    FileHosts hosts;
    if (namesLocalEnd(hostHeader, local)) {
        hosts.emplace_back(hostHeader);
    }
    if (const auto bound = split(boundAddress)) {
        const auto address = parseAddress(bound->host);
        if (address && !isWildcard(*address) &&
            std::find(hosts.begin(), hosts.end(), boundAddress) == hosts.end()) {
            hosts.push_back(boundAddress);
        }
    }
    return hosts;
}

} // namespace lunvik::server
