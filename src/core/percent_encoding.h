// Percent-encoding of URL parts, as the file store's names travel in a query parameter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lunvik::core {

// RFC 3986 unreserved characters stay; every other byte becomes %XX.
[[nodiscard]] std::string percentEncode(std::string_view text);
// The bytes behind %XX escapes (a "+" stays a "+"); nullopt for a broken escape.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

} // namespace lunvik::core
