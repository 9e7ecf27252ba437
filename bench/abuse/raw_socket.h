// A plain TCP connection for the attacks the test clients are too polite for: a request that is sent
// and never read, an upload that stops after its header, a WebSocket frame header without its payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunvik::bench::abuse {

class RawSocket {
public:
    // Connects at once; `receiveBuffer` > 0 sets a small receive buffer first, so that a reader that
    // stops reading stalls the sender early. Throws std::runtime_error when it cannot connect.
    RawSocket(const std::string& host, std::uint16_t port, int receiveBuffer = 0);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // False when the peer no longer takes bytes.
    bool sendAll(std::string_view bytes);
    // Up to `max` bytes that arrive within `timeout`; "" when none came (see peerClosed()).
    std::string readSome(std::size_t max, std::chrono::milliseconds timeout);
    // Whether bytes (or an end) wait to be read, without taking them.
    [[nodiscard]] bool readable() const;
    // Whether the peer ended the connection (seen by a read).
    [[nodiscard]] bool peerClosed() const { return _peerClosed; }
    // Whether the peer ended or reset the connection, also while bytes wait unread before its end.
    [[nodiscard]] bool hungUp() const;

private:
    int _fd = -1;
    bool _peerClosed = false;
};

// Opens a WebSocket by hand (the upgrade request and its 101); throws when the server refuses.
void webSocketHandshake(RawSocket& socket, const std::string& hostPort);

// The close code in a server close frame at the start of `bytes` (nullopt when it is not one yet).
[[nodiscard]] std::optional<int> closeCodeOf(std::string_view bytes);

} // namespace lunvik::bench::abuse
