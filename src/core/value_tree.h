// A fast reader of JSON text straight into Values, for the codec's large inputs (a snapshot of a
// long room, stored documents): it skips the JSON tree. It reads values as the codec's decoder
// does ("$ts", "$double", "$map"); on anything it does not accept it gives up without saying why,
// and the caller decodes the text the usual way, which accepts exactly the same inputs and names
// the fault.
#pragma once

#include "core/value.h"

#include <optional>
#include <string_view>

namespace lunvik::core::codec {

// The deepest JSON nesting read at all, as the tree decoder's.
inline constexpr int kMaxJsonDepth = 64;

// Values that must keep within kMaxDepth levels: the whole text, or (when `checkedField` is given)
// the value of every field of that name (a document's "data" inside a frame).
[[nodiscard]] std::optional<Value> readValueTree(std::string_view text, std::string_view checkedField = {});

} // namespace lunvik::core::codec
