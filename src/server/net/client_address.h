// The address a request comes from, for the limits kept per address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lunvik::server {

// `peer` is the socket's peer. Behind a trusted proxy (and only then: any client can write the
// header) it is the rightmost entry of `forwardedFor`, the last X-Forwarded-For header: the one the
// proxy added, while entries left of it are what the client claimed. Falls back to `peer` when that
// entry is not an IP address.
[[nodiscard]] std::string clientAddress(const std::string& peer, std::optional<std::string_view> forwardedFor,
                                        bool trustForwardedFor);

} // namespace lunvik::server
