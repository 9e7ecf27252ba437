#include "abuse/ws_frames.h"

#include <boost/json.hpp>
#include <stdexcept>

namespace lunvik::bench::abuse {

std::string clientTextFrame(std::string_view payload) {
    std::string frame{'\x81'};
    const std::uint64_t length = payload.size();
    if (length < 126) {
        frame.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
    }
    const char mask[4] = {'\x3a', '\x5c', '\x71', '\x0e'};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    }
    return frame;
}

std::string requestFrame(std::int64_t id, std::string_view op, boost::json::object fields) {
    fields["id"] = id;
    fields["op"] = op;
    return clientTextFrame(boost::json::serialize(fields));
}

void FrameReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!_inPayload) {
            _header.push_back(bytes.front());
            bytes.remove_prefix(1);
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(_header[i]); };
            if (_header.size() < 2) {
                continue;
            }
            const std::uint64_t shortLength = byte(1) & 0x7F;
            const std::size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
            const std::size_t headerBytes = 2 + lengthBytes + ((byte(1) & 0x80) ? 4 : 0);
            if (_header.size() < headerBytes) {
                continue;
            }
            std::uint64_t length = shortLength;
            if (lengthBytes > 0) {
                length = 0;
                for (std::size_t i = 2; i < 2 + lengthBytes; ++i) {
                    length = (length << 8) | byte(i);
                }
            }
            _final = (byte(0) & 0x80) != 0;
            _opcode = byte(0) & 0x0F;
            _remaining = length;
            _inPayload = true;
            if (_remaining == 0) {
                endFrame();
            }
            continue;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, bytes.size()));
        if (_opcode >= 0x8) {
            _control.append(bytes.substr(0, n));
        } else {
            payload(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
        _remaining -= n;
        if (_remaining == 0) {
            endFrame();
        }
    }
}

void FrameReader::payload(std::string_view part) {
    for (;;) {
        const std::size_t newline = part.find('\n');
        const std::string_view piece = part.substr(0, newline);
        if (!_lineTooLong && _line.size() + piece.size() > _keepUpTo) {
            _lineTooLong = true;
            _line.clear();
        }
        if (!_lineTooLong) {
            _line.append(piece);
        }
        if (newline == std::string_view::npos) {
            return;
        }
        endLine();
        part.remove_prefix(newline + 1);
    }
}

void FrameReader::endFrame() {
    if (_opcode == 0x8) {
        _ready.push_back({{},
                          _control.size() >= 2 ? (static_cast<unsigned char>(_control[0]) << 8) |
                                                     static_cast<unsigned char>(_control[1])
                                               : 1005});
    } else if (_opcode < 0x8 && _final) {
        endLine();
    }
    _control.clear();
    _header.clear();
    _inPayload = false;
}

void FrameReader::endLine() {
    if (!_lineTooLong && !_line.empty()) {
        _ready.push_back({std::move(_line), std::nullopt});
    }
    _line.clear();
    _lineTooLong = false;
}

std::optional<FrameReader::Item> FrameReader::next(std::chrono::milliseconds timeout) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    while (_ready.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() < 0 || _socket.peerClosed()) {
            return std::nullopt;
        }
        const std::string more = _socket.readSome(256 * 1024, left);
        _bytes += more.size();
        feed(more);
    }
    Item item = std::move(_ready.front());
    _ready.pop_front();
    return item;
}

void resumeOver(RawSocket& socket, FrameReader& reader, const std::string& hostPort,
                const std::string& token) {
    webSocketHandshake(socket, hostPort);
    if (!socket.sendAll(requestFrame(1, "resume", {{"token", token}}))) {
        throw std::runtime_error("resume could not be sent");
    }
    const auto reply = reader.next(std::chrono::seconds(15));
    if (!reply || reply->json.find("\"result\"") == std::string::npos) {
        throw std::runtime_error("resume was not answered with a result: " +
                                 (reply ? reply->json : "nothing"));
    }
}

} // namespace lunvik::bench::abuse
