// What an account must be and what the accounts answer: the limits of an e-mail, a password and a
// profile, the failures the client knows by their codes, and how ids and session tokens are made.
#pragma once

#include "core/protocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunvik::server {

// ERROR_USER_TOKEN_EXPIRED: the session is unknown, expired or revoked.
[[nodiscard]] core::wire::Failure tokenExpired();

namespace account_rules {

inline constexpr std::size_t maxEmailBytes = 254;
inline constexpr std::size_t minPasswordChars = 6;
inline constexpr std::size_t maxPasswordBytes = 4096;
inline constexpr std::size_t maxProfileFieldBytes = 4096;
inline constexpr std::size_t uidLength = 28;
inline constexpr std::size_t tokenBytes = 32;

[[nodiscard]] core::wire::Failure invalidEmail();
[[nodiscard]] core::wire::Failure weakPassword();
[[nodiscard]] core::wire::Failure passwordTooLong();
[[nodiscard]] core::wire::Failure emailInUse();
[[nodiscard]] core::wire::Failure invalidCredential();
[[nodiscard]] core::wire::Failure busy();
[[nodiscard]] core::wire::Failure lockedOut();
[[nodiscard]] core::wire::Failure tooManySignUps();
[[nodiscard]] core::wire::Failure userNotFound();
// Why a profile update is refused (too long a field, a NUL character), or nullopt.
[[nodiscard]] std::optional<core::wire::Failure> checkProfileUpdate(const core::wire::UpdateProfile& update);
[[nodiscard]] core::wire::Failure storageUnavailable();
[[nodiscard]] core::wire::Failure shuttingDown();
[[nodiscard]] core::wire::Failure internalError();
// Seconds since the epoch, as the stores keep times.
[[nodiscard]] std::int64_t nowSeconds();
[[nodiscard]] std::string asciiLower(std::string_view text);
[[nodiscard]] bool isValidEmail(std::string_view email);
// Characters (code points) of UTF-8 text, as a password's length is told.
[[nodiscard]] std::size_t codePoints(std::string_view text);
[[nodiscard]] std::string newUid();
// A session token: tokenBytes random bytes in hex.
[[nodiscard]] std::string newToken();
// The SHA-256 of a token (raw bytes): what storage and the other instances get, never the token.
[[nodiscard]] std::string tokenHash(std::string_view token);

} // namespace account_rules
} // namespace lunvik::server
