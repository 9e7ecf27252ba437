/*
 * A small blocking HTTP/1.1 client on a plain TCP socket. httpRequest() does a whole exchange on a
 * connection of its own: head, body, then the reply. The methods of HttpConnection are the single
 * steps, for callers that send several requests on one connection. Received bytes collect in
 * _pending; readReply() takes one reply off its front and leaves what follows for the next call.
 */
#include "support/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace lunvik::test {

// readReply() stores the names in lower case, so a name with capitals is not found. A missing
// header and an empty one both give "".
std::string HttpReply::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

HttpConnection::HttpConnection(const std::string& host, std::uint16_t port)
    : _host(host + ":" + std::to_string(port)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        throw std::runtime_error("cannot resolve " + host);
    }
    _fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    const int rc = _fd < 0 ? -1 : ::connect(_fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (rc != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        close();
        throw std::runtime_error("cannot connect to " + _host + ": " + std::strerror(errno));
    }
    // A server that stops answering fails the test instead of hanging it.
    timeval timeout{60, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

HttpConnection::~HttpConnection() {
    close();
}

void HttpConnection::close() {
    if (_fd >= 0) {
        ::close(_fd);
        // Makes a second call, such as the destructor's after an explicit close(), do nothing.
        _fd = -1;
    }
}

void HttpConnection::sendHead(const HttpRequest& request) {
    std::string head = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + _host + "\r\n";
    for (const auto& [name, value] : request.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (request.contentLength) {
        // A declared length goes before the real size, so a request can announce a length that its
        // body does not have.
        const std::uint64_t length = request.declaredLength
                                         ? *request.declaredLength
                                         : (request.source ? request.sourceBytes : request.body.size());
        // A length of 0 is still announced for PUT and POST, while a GET without a body gets no
        // header.
        if (length > 0 || request.method == "PUT" || request.method == "POST" || request.declaredLength) {
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
    }
    if (request.expectContinue) {
        head += "Expect: 100-continue\r\n";
    }
    head += "\r\n";
    if (!sendBytes(head.data(), head.size())) {
        throw std::runtime_error("cannot send a request head");
    }
}

bool HttpConnection::sendBytes(const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, so the loop goes on behind what was taken.
        // MSG_NOSIGNAL makes a closed connection an error instead of a signal that ends the
        // program.
        ssize_t n = ::send(_fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool HttpConnection::fill() {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end of the stream, an error and the 60 s receive timeout all give false; the caller
        // decides what that means.
        if (n <= 0) {
            return false;
        }
        _pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

HttpReply HttpConnection::readReply(bool headRequest, bool interim) {
    for (;;) {
        std::size_t end;
        while ((end = _pending.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                throw std::runtime_error("the connection ended before a reply");
            }
        }
        std::string head = _pending.substr(0, end);
        // The 4 takes the blank line off as well, so _pending now begins with the body.
        _pending.erase(0, end + 4);
        HttpReply reply;
        std::size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        // "HTTP/1.1 200" has 12 characters: 8 for the version, a space, and the three digits that
        // are read from position 9.
        if (statusLine.size() < 12) {
            throw std::runtime_error("bad status line: " + statusLine);
        }
        reply.status = std::stoi(statusLine.substr(9, 3));
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            std::size_t next = head.find("\r\n", at);
            std::string line = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
            at = next == std::string::npos ? head.size() : next + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            // For a value that is empty or all spaces the search gives npos, and erase then clears
            // the whole string.
            value.erase(0, value.find_first_not_of(' '));
            reply.headers[name] = value;
        }
        // A 100 comes before the real reply. Only a caller that waits for it gets it; for others
        // the loop reads on to the final status.
        if (reply.status == 100) {
            if (interim) {
                return reply;
            }
            continue;
        }
        // These replies end at the blank line even when they carry a Content-Length. Waiting for
        // that many bytes would last until the timeout.
        const bool noBody = headRequest || reply.status == 204 || reply.status == 304;
        if (!noBody) {
            auto length = reply.headers.find("content-length");
            if (length != reply.headers.end()) {
                const std::size_t want = std::stoull(length->second);
                while (_pending.size() < want) {
                    if (!fill()) {
                        throw std::runtime_error("the connection ended inside a reply body");
                    }
                }
                reply.body = _pending.substr(0, want);
                _pending.erase(0, want);
            } else {
                // Without a length the body is all that comes until the connection ends, so no
                // further reply can follow on it.
                while (fill()) {
                }
                reply.body = std::move(_pending);
                _pending.clear();
            }
        }
        return reply;
    }
}

HttpReply httpRequest(const std::string& host, std::uint16_t port, const HttpRequest& request) {
    HttpConnection connection(host, port);
    connection.sendHead(request);
    const bool head = request.method == "HEAD";
    if (request.expectContinue) {
        HttpReply first = connection.readReply(head, true);
        // Anything but 100 is already the final answer, so the body is not sent.
        if (first.status != 100) {
            return first;
        }
    }
    bool sent = true;
    if (request.source) {
        std::vector<char> buffer(256 * 1024);
        // The source fills one buffer at a time, so a large body is never in memory as a whole:
        // 600 KiB go out as 256, 256 and 88 KiB.
        for (std::uint64_t offset = 0; sent && offset < request.sourceBytes;) {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size(), request.sourceBytes - offset));
            request.source(offset, buffer.data(), n);
            sent = connection.sendBytes(buffer.data(), n);
            offset += n;
        }
    } else if (!request.body.empty()) {
        sent = connection.sendBytes(request.body.data(), request.body.size());
    }
    (void)sent; // a server that refuses early still answers: read what it said
    return connection.readReply(head);
}

} // namespace lunvik::test
