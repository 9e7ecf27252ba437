// A small blocking HTTP/1.1 client over a plain socket, for tests of the server's HTTP routes: bodies
// can come from a generator (never held whole), and a connection can stop halfway through a body.
#pragma once

#include "core/percent_encoding.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lunvik::test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    // The header's value, or "" when absent.
    [[nodiscard]] std::string header(const std::string& lowerName) const;
};

// Fills `buffer` with the body bytes from `offset` on (at most `size`).
using BodySource = std::function<void(std::uint64_t offset, char* buffer, std::size_t size)>;

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // used when `source` is empty
    BodySource source; // a body of `sourceBytes` bytes made on the fly
    std::uint64_t sourceBytes = 0;
    bool contentLength = true;                   // send Content-Length (else no length at all)
    std::optional<std::uint64_t> declaredLength; // overrides the Content-Length sent
    bool expectContinue = false;                 // wait for 100 Continue (or a final reply) before the body
};

class HttpConnection {
public:
    HttpConnection(const std::string& host, std::uint16_t port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends the request line and headers (Host, Content-Length from `request`).
    void sendHead(const HttpRequest& request);
    // Sends body bytes; false when the server stopped taking them.
    bool sendBytes(const char* data, std::size_t size);
    // The next reply that is not 100 Continue, or an interim 100 when `interim` is set.
    [[nodiscard]] HttpReply readReply(bool headRequest = false, bool interim = false);
    void close();

private:
    bool fill();
    int _fd = -1;
    std::string _host;
    std::string _pending; // read but not yet used
};

// One request on a new connection, the whole body sent (or as much as the server takes).
[[nodiscard]] HttpReply httpRequest(const std::string& host, std::uint16_t port, const HttpRequest& request);

using core::percentEncode;

} // namespace lunvik::test
