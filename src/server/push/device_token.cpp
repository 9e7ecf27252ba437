#include "server/push/device_token.h"

#include "core/protocol.h"

#include <sodium.h>
#include <stdexcept>

namespace lunvik::server {

void requireSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("push: libsodium cannot start");
    }
}

std::string deviceToken(std::string_view installation) {
    requireSodium();
    // The key only keeps these hashes apart from any other use of the same secret.
    static constexpr unsigned char kContext[] = "lunvik-cloud device token, v1";
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(installation.data()),
                       installation.size(), kContext, sizeof kContext - 1);
    std::string hex(sizeof out * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), out, sizeof out);
    hex.pop_back();
    return hex;
}

bool isDeviceToken(std::string_view text) {
    return core::wire::isPushToken(text);
}

} // namespace lunvik::server
