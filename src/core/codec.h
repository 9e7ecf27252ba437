// The wire codec: the one place that turns JSON frames into typed values and back. Everything
// malformed is refused with Error("invalid-argument") and a message saying what is wrong.
#pragma once

#include "core/error.h"
#include "core/protocol.h"

#include <boost/json/fwd.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lunvik::core::codec {

// Values. Maps with a key beginning with "$" are wrapped as {"$map": {...}}; timestamps are
// {"$ts": [seconds, nanos]}; non-finite doubles {"$double": "NaN" | "Infinity" | "-Infinity"}.
// Decoding enforces kMaxDepth.
[[nodiscard]] boost::json::value encodeValue(const Value& value);
[[nodiscard]] Value decodeValue(const boost::json::value& json);
[[nodiscard]] boost::json::object encodeMap(const Map& map);
[[nodiscard]] Map decodeMap(const boost::json::value& json);

// Stored document data: the encoded map as JSON text (the storage format of the server).
[[nodiscard]] std::string serializeMap(const Map& map);
[[nodiscard]] Map parseMap(std::string_view text);

// ---- requests (client encodes, server decodes) ----
[[nodiscard]] std::string encodeRequest(const wire::Request& request);

// Decodes one request frame. `id` is set as soon as the frame's id is known (else left at -1), so
// that a failure can still be answered. A frame that is not a JSON object with an integer "id" is a
// protocol violation: ProtocolViolation is thrown (code "malformed" when the text is not JSON at all,
// "protocol" otherwise), and the connection should be closed.
struct ProtocolViolation : Error {
    using Error::Error;
};
[[nodiscard]] wire::Request decodeRequest(std::string_view frame, std::int64_t& id);

// ---- server frames (server encodes, client decodes) ----
[[nodiscard]] std::string encodeReply(const wire::Reply& reply);
[[nodiscard]] std::string encodeSnapshot(const wire::SnapshotEvent& event);
// The part of a full result (`docs` in query order) that begins at `next`: documents of about
// `partBytes` (at least one; an empty result is one empty part), `next` moved past them. The frame
// says "more" while documents remain.
[[nodiscard]] std::string encodeSnapshotPart(std::int64_t target, std::uint64_t seq,
                                             const std::vector<Document>& docs, std::size_t& next,
                                             std::size_t partBytes);
[[nodiscard]] std::string encodeTargetError(const wire::TargetErrorEvent& event);
// Documents already written out by serializeMap(), by the data they were written from: a changes body
// copies their text rather than writing a large document a second time.
using WrittenMaps = std::unordered_map<const Map*, std::string_view>;
// The part of a changes frame that is the same for every listener, encoded once per commit and view;
// changesFrame() then adds the target number.
[[nodiscard]] std::string encodeChangesBody(std::uint64_t seq, const std::vector<Change>& changes,
                                            const WrittenMaps* written = nullptr);
[[nodiscard]] std::string changesFrame(std::int64_t target, std::string_view body);
// The same frame, added to the end of `out`.
void appendChangesFrame(std::string& out, std::int64_t target, std::string_view body);

[[nodiscard]] std::string encodePushEvent(const wire::PushEvent& event);
// The part of a push frame that is the same for every device of one send; appendPushFrame() then adds
// the device token, which must be a push token (wire::isPushToken: nothing to escape).
[[nodiscard]] std::string encodePushBody(const wire::PushMessage& message);
void appendPushFrame(std::string& out, std::string_view token, std::string_view body);

[[nodiscard]] wire::ServerFrame decodeServerFrame(std::string_view frame);

} // namespace lunvik::core::codec
