// WebSocket frames over a RawSocket, for attackers that must not read as a client library does:
// requests sent as masked text frames, and replies picked out of what arrives without holding the
// large frames (a snapshot of a room) they come between.
#pragma once

#include "abuse/raw_socket.h"

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace lunvik::bench::abuse {

// A final, masked text frame of `payload`.
[[nodiscard]] std::string clientTextFrame(std::string_view payload);
// {"id", "op", ...fields} as a frame.
[[nodiscard]] std::string requestFrame(std::int64_t id, std::string_view op, boost::json::object fields = {});

// Takes a server's messages apart into their JSON frames (several may share a message, split at
// "\n") and hands on the short ones (replies, small events) and a close, passing over long ones
// (a snapshot's documents) without holding them.
class FrameReader {
public:
    struct Item {
        std::string json;             // a JSON frame of at most keepUpTo bytes
        std::optional<int> closeCode; // set for the server's close frame (1005 without a code)
    };

    explicit FrameReader(RawSocket& socket, std::size_t keepUpTo = 64 * 1024)
        : _socket(socket), _keepUpTo(keepUpTo) {}

    // The next item within `timeout`; nullopt when none came in time or the peer ended.
    [[nodiscard]] std::optional<Item> next(std::chrono::milliseconds timeout);
    [[nodiscard]] std::uint64_t bytes() const { return _bytes; }

private:
    void feed(std::string_view bytes);
    void payload(std::string_view part);
    void endFrame();
    void endLine();

    RawSocket& _socket;
    std::size_t _keepUpTo;
    std::deque<Item> _ready;
    std::string _header;          // the frame header being gathered
    std::uint64_t _remaining = 0; // payload bytes of the current frame still to come
    bool _inPayload = false;
    bool _final = false;
    int _opcode = 0;
    std::string _control; // a control frame's payload
    std::string _line;    // the JSON frame being gathered
    bool _lineTooLong = false;
    std::uint64_t _bytes = 0;
};

// A connection signed in by hand: the upgrade, then `resume` with `token`, its reply read.
void resumeOver(RawSocket& socket, FrameReader& reader, const std::string& hostPort,
                const std::string& token);

} // namespace lunvik::bench::abuse
