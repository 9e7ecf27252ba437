/*
 * Draws ids and hex secrets from libsodium's random generator, which each function first makes
 * sure is initialised.
 */
#include "core/random_id.h"

#include "core/error.h"

#include <mutex>
#include <sodium.h>

namespace lunvik::core {

namespace {

void ensureSodium() {
    static std::once_flag once;
    static bool ready = false;
    // sodium_init gives 1 when already initialised, hence >= 0. A failure is remembered, not
    // retried.
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    if (!ready) {
        fail("internal", "libsodium could not be initialised");
    }
}

} // namespace

std::string newDocumentId() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Without the terminating NUL: 62 characters.
    constexpr std::uint32_t kSize = sizeof(kAlphabet) - 1;
    ensureSodium();
    std::string id(20, '\0');
    for (char& c : id) {
        c = kAlphabet[randombytes_uniform(kSize)]; // uniform: no modulo bias
    }
    return id;
}

std::string randomHex(std::size_t bytes) {
    ensureSodium();
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // High half first: 0xA7 becomes "a7".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

} // namespace lunvik::core
