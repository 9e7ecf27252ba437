// The device token of an installation: a one-way function of its secret, so that the token can be
// public (profiles hold it) while only the installation itself receives its messages.
#pragma once

#include <string>
#include <string_view>

namespace lunvik::server {

[[nodiscard]] std::string deviceToken(std::string_view installation);
[[nodiscard]] bool isDeviceToken(std::string_view text);

// libsodium, started once; throws std::runtime_error when it cannot start.
void requireSodium();

} // namespace lunvik::server
