// Identifiers drawn from the system's cryptographic random source.
#pragma once

#include <string>

namespace lunvik::core {

// 20 characters from A-Z, a-z and 0-9, uniformly (no modulo bias).
[[nodiscard]] std::string newDocumentId();
// n random bytes as lower-case hex (2n characters).
[[nodiscard]] std::string randomHex(std::size_t bytes);

} // namespace lunvik::core
