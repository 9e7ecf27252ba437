// Values as byte strings in the same order: comparing two keys byte by byte (shorter first when one
// is a prefix of the other) gives what core::compare gives for their values. Storage indexes keep
// these keys, so that a B-tree walks documents in query order.
#pragma once

#include "core/value.h"

#include <string>

namespace lunvik::core {

// Appends the key of `value` to `out`.
void appendIndexKey(const Value& value, std::string& out);
[[nodiscard]] std::string indexKey(const Value& value);

} // namespace lunvik::core
