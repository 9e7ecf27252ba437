// Password hashes: Argon2id in the standard encoded form ($argon2id$v=19$m=...,t=...,p=...$salt$hash),
// computed in memory that each hashing thread keeps for the next hash. A hash needs 19 MiB: taken
// from the system and given back every time, its page faults and unmapping stall every other
// thread of the server (the engine's commits among them) for milliseconds each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lunvik::server::password_hash {

inline constexpr unsigned kPasses = 2;
inline constexpr unsigned kMemoryKiB = 19u * 1024u;

// nullopt when the memory cannot be had.
[[nodiscard]] std::optional<std::string> make(std::string_view password);
// Whether `password` gives `encoded` (Argon2id or Argon2i, any parameters); false for a hash that
// does not parse.
[[nodiscard]] bool matches(const std::string& encoded, std::string_view password);

} // namespace lunvik::server::password_hash
