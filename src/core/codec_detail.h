// What the three parts of the wire codec share (values, request frames, server frames): value JSON
// both ways, values written straight to text, and checked access to frame fields. Not for use
// outside core/codec_*.cpp.
#pragma once

#include "core/codec.h"
#include "core/value.h"

#include <boost/json.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunvik::core::codec::detail {

namespace json = boost::json;

// Throws Error("invalid-argument").
[[noreturn]] void bad(const std::string& message);
[[nodiscard]] bool startsWithDollar(std::string_view key);

// ---- value JSON ----
[[nodiscard]] json::value encodeValueAt(const Value& value);
[[nodiscard]] json::value encodeMapValue(const Map& map);
[[nodiscard]] json::value encodeTimestamp(const Timestamp& t);
[[nodiscard]] Timestamp decodeTimestamp(const json::value& v);
[[nodiscard]] Value decodeAt(const json::value& v, int depth);

// ---- values written straight to text (the same JSON encodeValueAt() gives) ----
void writeString(std::string& out, std::string_view s);
template <typename Number> void writeNumber(std::string& out, Number n) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, result.ptr);
}
void writeMap(std::string& out, const Map& map);
void writeDocument(std::string& out, const Document& d, const WrittenMaps* written = nullptr);

// ---- frame field access; each refuses a missing or mistyped field as invalid-argument ----
[[nodiscard]] const json::value& field(const json::object& o, std::string_view name);
[[nodiscard]] std::string stringField(const json::object& o, std::string_view name);
[[nodiscard]] std::int64_t intField(const json::object& o, std::string_view name);
[[nodiscard]] std::uint64_t uintField(const json::object& o, std::string_view name);
[[nodiscard]] const json::object& objectField(const json::object& o, std::string_view name);
[[nodiscard]] const json::array& arrayField(const json::object& o, std::string_view name);
[[nodiscard]] std::optional<std::string> nullableString(const json::value& v, std::string_view name);
[[nodiscard]] json::value nullableJson(const std::optional<std::string>& s);

// Parses one frame into `arena`; text that is not JSON is a ProtocolViolation("malformed").
[[nodiscard]] json::value parseFrame(std::string_view frame, json::monotonic_resource& arena);

} // namespace lunvik::core::codec::detail
