#include "server/accounts/account_rules.h"

#include <algorithm>
#include <chrono>
#include <sodium.h>

namespace lunvik::server {

using core::wire::Failure;

Failure tokenExpired() {
    return {"ERROR_USER_TOKEN_EXPIRED",
            "The user's credential is no longer valid. The user must sign in again.", std::nullopt};
}

namespace account_rules {

Failure invalidEmail() {
    return {"ERROR_INVALID_EMAIL", "The email address is badly formatted.", std::nullopt};
}
Failure weakPassword() {
    return {"ERROR_WEAK_PASSWORD", "Password should be at least 6 characters", std::nullopt};
}
Failure passwordTooLong() {
    return {"ERROR_INVALID_PASSWORD", "The password is too long.", std::nullopt};
}
Failure emailInUse() {
    return {"ERROR_EMAIL_ALREADY_IN_USE", "The email address is already in use by another account.",
            std::nullopt};
}
Failure invalidCredential() {
    return {"ERROR_INVALID_CREDENTIAL",
            "The supplied auth credential is incorrect, malformed or has expired.",
            "INVALID_LOGIN_CREDENTIALS"};
}
Failure busy() {
    return {"ERROR_TOO_MANY_REQUESTS", "The server is busy. Try again later.", std::nullopt};
}
Failure lockedOut() {
    return {
        "ERROR_TOO_MANY_REQUESTS",
        "Access to this account has been temporarily disabled due to many failed login attempts. Try again "
        "later.",
        std::nullopt};
}
Failure tooManySignUps() {
    return {"ERROR_TOO_MANY_REQUESTS",
            "Too many accounts have been created from this address. Try again later.", std::nullopt};
}
Failure userNotFound() {
    return {"ERROR_USER_NOT_FOUND", "There is no user record corresponding to this identifier.",
            std::nullopt};
}
Failure storageUnavailable() {
    return {"unavailable", "The account store is unavailable. Try again later.", std::nullopt};
}
Failure shuttingDown() {
    return {"unavailable", "The server is shutting down.", std::nullopt};
}
Failure internalError() {
    return {"internal", "An internal error occurred.", std::nullopt};
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isValidEmail(std::string_view email) {
    if (email.empty() || email.size() > maxEmailBytes) {
        return false;
    }
    for (char c : email) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return false;
        }
    }
    auto at = email.find('@');
    if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    std::string_view domain = email.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos) {
        return false;
    }
    return true;
}

std::size_t codePoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string newUid() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string uid(uidLength, '\0');
    for (char& c : uid) {
        c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    }
    return uid;
}

std::string newToken() {
    unsigned char bytes[tokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    char hex[tokenBytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(hex, tokenBytes * 2);
}

std::string tokenHash(std::string_view token) {
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                       reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return out;
}

std::optional<core::wire::Failure> checkProfileUpdate(const core::wire::UpdateProfile& update) {
    using Field = std::optional<std::optional<std::string>>;
    const auto tooLong = [](const Field& field) {
        return field && *field && (*field)->size() > maxProfileFieldBytes;
    };
    // PostgreSQL's text cannot hold it; SQLite's could, and both refuse it alike.
    const auto holdsNul = [](const Field& field) {
        return field && *field && (*field)->find('\0') != std::string::npos;
    };
    const auto refuse = [](std::string message) {
        return core::wire::Failure{"invalid-argument", std::move(message), std::nullopt};
    };
    if (tooLong(update.displayName)) {
        return refuse("The display name is longer than 4096 bytes.");
    }
    if (tooLong(update.photoURL)) {
        return refuse("The photo URL is longer than 4096 bytes.");
    }
    if (holdsNul(update.displayName)) {
        return refuse("The display name holds a NUL character.");
    }
    if (holdsNul(update.photoURL)) {
        return refuse("The photo URL holds a NUL character.");
    }
    return std::nullopt;
}

} // namespace account_rules
} // namespace lunvik::server
