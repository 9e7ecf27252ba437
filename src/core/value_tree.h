// A fast reader of JSON text straight into Values, for the codec's large inputs (a snapshot of a
// long room, stored documents): it skips the JSON tree. It reads values as the codec's decoder
// does ("$ts", "$double", "$map"); on anything it does not accept it gives up without saying why,
// and the caller decodes the text the usual way, which accepts exactly the same inputs and names
// the fault.
#pragma once

#include "core/protocol.h"
#include "core/value.h"

#include <boost/json/error.hpp>
#include <boost/json/fwd.hpp>
#include <optional>
#include <string_view>

namespace lunvik::core::codec {

// The deepest JSON nesting read at all, as the tree decoder's.
inline constexpr int kMaxJsonDepth = 64;

// Values that must keep within kMaxDepth levels: the whole text, or (when `checkedField` is given)
// the value of every field of that name (a document's "data" inside a frame); there, special values
// ("$ts", "$map", ...) are read only within such fields, the rest being plain objects.
[[nodiscard]] std::optional<Value> readValueTree(std::string_view text, std::string_view checkedField = {});

// A snapshot frame read straight into its documents, each document's data by the rules of
// readValueTree(frame, "data"); nullopt on anything else, the tree decoder then deciding.
[[nodiscard]] std::optional<wire::SnapshotEvent> readSnapshot(std::string_view frame);

// boost::json::parse with every double read as the nearest to its text. Boost 1.81 reads about one
// written double in five an ulp off, so a value would not read back as it was written.
[[nodiscard]] boost::json::value parseJson(std::string_view text, boost::json::storage_ptr storage,
                                           std::size_t maxDepth, boost::json::error_code& ec);

// The double a JSON number's text stands for; `approx` is the parser's reading of it.
[[nodiscard]] double exactDouble(std::string_view text, double approx);

} // namespace lunvik::core::codec
