// Reading the fields of a stored document the way the server's features need them: a missing field,
// or one of another type, reads as empty.
#pragma once

#include "core/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace lunvik::server {

// The string at `field`, else "".
[[nodiscard]] std::string stringAt(const core::Map* document, std::string_view field);
// The strings of an array field (other items and kinds are left out).
[[nodiscard]] std::vector<std::string> stringsAt(const core::Map* document, std::string_view field);

} // namespace lunvik::server
