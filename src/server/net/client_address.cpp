#include "server/net/client_address.h"

#include <arpa/inet.h>

namespace lunvik::server {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The canonical text of an IPv4 or IPv6 address, optionally with a port ("1.2.3.4:80", "[::1]:80").
std::optional<std::string> canonicalAddress(std::string_view entry) {
    if (entry.size() > 2 && entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        entry = entry.substr(1, close - 1);
    } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string_view::npos) {
        entry = entry.substr(0, entry.find(':')); // one colon: an IPv4 address with a port
    }
    if (entry.empty() || entry.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    const std::string text(entry);
    char out[INET6_ADDRSTRLEN];
    unsigned char v4[4];
    unsigned char v6[16];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1 && inet_ntop(AF_INET, v4, out, sizeof out)) {
        return std::string(out);
    }
    if (inet_pton(AF_INET6, text.c_str(), v6) == 1 && inet_ntop(AF_INET6, v6, out, sizeof out)) {
        return std::string(out);
    }
    return std::nullopt;
}

} // namespace

std::string clientAddress(const std::string& peer, std::optional<std::string_view> forwardedFor,
                          bool trustForwardedFor) {
    if (!trustForwardedFor || !forwardedFor) {
        return peer;
    }
    const auto comma = forwardedFor->rfind(',');
    const std::string_view last =
        trimmed(comma == std::string_view::npos ? *forwardedFor : forwardedFor->substr(comma + 1));
    return canonicalAddress(last).value_or(peer);
}

} // namespace lunvik::server
