#include "abuse/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace lunvik::bench::abuse {

RawSocket::RawSocket(const std::string& host, std::uint16_t port, int receiveBuffer) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (_fd < 0) {
        throw std::runtime_error("no socket (descriptors exhausted?)");
    }
    if (receiveBuffer > 0) {
        (void)::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(_fd);
        _fd = -1;
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    }
}

RawSocket::~RawSocket() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

bool RawSocket::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawSocket::readSome(std::size_t max, std::chrono::milliseconds timeout) {
    pollfd p{_fd, POLLIN, 0};
    if (_peerClosed || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return {};
    }
    std::string bytes(max, '\0');
    const ssize_t n = ::recv(_fd, bytes.data(), max, 0);
    if (n <= 0) {
        _peerClosed = true;
        return {};
    }
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

bool RawSocket::readable() const {
    pollfd p{_fd, POLLIN, 0};
    return _peerClosed || ::poll(&p, 1, 0) > 0;
}

bool RawSocket::hungUp() const {
    pollfd p{_fd, POLLRDHUP, 0};
    return _peerClosed || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

void webSocketHandshake(RawSocket& socket, const std::string& hostPort) {
    const std::string request =
        "GET /v1/ws HTTP/1.1\r\nHost: " + hostPort +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!socket.sendAll(request)) {
        throw std::runtime_error("the upgrade request could not be sent");
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string more = socket.readSome(4096, std::chrono::seconds(10));
        if (more.empty()) {
            throw std::runtime_error("no answer to the upgrade request");
        }
        head += more;
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        throw std::runtime_error("the upgrade was refused: " + head.substr(0, head.find("\r\n")));
    }
}

std::optional<int> closeCodeOf(std::string_view bytes) {
    // Server frames are not masked: opcode, a length under 126, then the code.
    if (bytes.size() < 2 || (static_cast<unsigned char>(bytes[0]) & 0x0F) != 0x8) {
        return std::nullopt;
    }
    if ((static_cast<unsigned char>(bytes[1]) & 0x7F) < 2) {
        return 1005; // a close without a code
    }
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    return (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
}

} // namespace lunvik::bench::abuse
