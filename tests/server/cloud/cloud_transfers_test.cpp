// File transfers that hold the server's memory and descriptors: how many one address may run at
// once, and how a download that is never read or an upload that stalls or trickles is ended.
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Larger than what the kernel buffers between a server and a reader that stopped reading.
constexpr std::uint64_t kLargeObject = 16u << 20;

HttpRequest putRequest(const Account& account, const std::string& name) {
    HttpRequest request;
    request.method = "PUT";
    request.target = "/v1/files?name=" + percentEncode(name);
    request.headers = {{"Authorization", "Bearer " + account.token}};
    return request;
}

std::string errorCodeOf(const std::string& body) {
    try {
        return std::string(json::parse(body).at("error").at("code").as_string());
    } catch (const std::exception&) {
        return "";
    }
}

// A connection from a chosen loopback address (the server sees another host in 127.0.0.2), with a
// small receive buffer when asked (a reader that stops reading stalls the server soon), that can
// stop reading after a reply's head.
class RawConnection {
public:
    RawConnection(std::uint16_t port, const std::string& from, int receiveBuffer = 0) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0) {
            throw std::runtime_error("no socket");
        }
        timeval timeout{60, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (receiveBuffer > 0) {
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            const std::string why = std::strerror(errno);
            ::close(_fd);
            throw std::runtime_error("cannot connect from " + from + ": " + why);
        }
    }
    ~RawConnection() { ::close(_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The status of the next reply; its head is read, its body is not.
    int readStatus() {
        std::size_t end;
        while ((end = _pending.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                throw std::runtime_error("the connection ended before a reply");
            }
        }
        _head = _pending.substr(0, end);
        _pending.erase(0, end + 4);
        return std::stoi(_head.substr(9, 3));
    }

    // The body of the reply whose head readStatus() read (it must name its length).
    std::string readBody() {
        std::string lower = _head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find("content-length:");
        const std::size_t length = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
        while (_pending.size() < length && fill()) {
        }
        std::string body = _pending.substr(0, length);
        _pending.erase(0, body.size());
        return body;
    }

    // Reads until the server closes the connection; the bytes read past the last head.
    std::uint64_t readToEnd() {
        std::uint64_t total = _pending.size();
        _pending.clear();
        while (fill()) {
            total += _pending.size();
            _pending.clear();
        }
        return total;
    }

private:
    bool fill() {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            _pending.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
    }

    int _fd = -1;
    std::string _pending;
    std::string _head;
};

std::string getRequest(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A download whose reader takes the reply's head and then stops reading.
std::unique_ptr<RawConnection> stalledDownload(std::uint16_t port, const std::string& path, int& status) {
    auto connection = std::make_unique<RawConnection>(port, "127.0.0.1", 4096);
    EXPECT_TRUE(connection->send(getRequest(path)));
    status = connection->readStatus();
    return connection;
}

struct Fetched {
    int status = 0;
    std::string body;
};

Fetched downloadFrom(std::uint16_t port, const std::string& path, const std::string& from) {
    RawConnection connection(port, from);
    EXPECT_TRUE(connection.send(getRequest(path)));
    Fetched got;
    got.status = connection.readStatus();
    got.body = connection.readBody();
    return got;
}

// The path of the download URL of a new object of `size` bytes, uploaded from an address of its own
// (so that its transfer is not counted against the test's address, however late the server ends it).
std::string storeObject(std::uint16_t port, const Account& account, std::uint64_t size) {
    RawConnection connection(port, "127.0.0.3");
    EXPECT_TRUE(connection.send("PUT /v1/files?name=" + percentEncode("transfers/" + newDocumentId()) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + account.token +
                                "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    EXPECT_TRUE(connection.send(std::string(size, 'z')));
    EXPECT_EQ(connection.readStatus(), 200);
    const std::string url(json::parse(connection.readBody()).at("downloadUrl").as_string());
    return url.substr(url.find('/', url.find("://") + 3));
}

class CloudTransferBounds : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--max-transfers-per-address", "3"};
        startServer(options);
    }
};

TEST_F(CloudTransferBounds, OneAddressPastItsBoundIsRefusedWhileAnotherStillDownloads) {
    WsClient client = connect();
    const Account account = signUpNew(client, "transfers");
    const std::uint16_t port = server().port();
    const std::string path = storeObject(port, account, kLargeObject);

    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 3; ++i) {
        int status = 0;
        stalled.push_back(stalledDownload(port, path, status));
        ASSERT_EQ(status, 200) << "download " << i;
    }
    const Fetched refused = downloadFrom(port, path, "127.0.0.1");
    EXPECT_EQ(refused.status, 429) << refused.body.substr(0, 200);
    EXPECT_EQ(errorCodeOf(refused.body), "resource-exhausted");
    // An upload from that address is a transfer too.
    RawConnection uploadConnection(port, "127.0.0.1");
    ASSERT_TRUE(uploadConnection.send("PUT /v1/files?name=" + percentEncode("transfers/" + newDocumentId()) +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                      account.token + "\r\nContent-Length: 5\r\n\r\nsmall"));
    EXPECT_EQ(uploadConnection.readStatus(), 429);
    EXPECT_EQ(errorCodeOf(uploadConnection.readBody()), "resource-exhausted");

    // Another address is not held back by the first one's transfers.
    const Fetched other = downloadFrom(port, path, "127.0.0.2");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body.size(), kLargeObject);

    // Ended transfers give their places back (once the server sees them gone).
    stalled.clear();
    Fetched again;
    for (int i = 0; i < 200; ++i) {
        again = downloadFrom(port, path, "127.0.0.1");
        if (again.status != 429) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.size(), kLargeObject);
}

class CloudTransferPace : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        // A transfer may be idle for 1 s and must move 64 KiB a second on average after that.
        options.extraArgs = {"--transfer-grace",          "1",       "--transfer-min-rate", "65536",
                             "--max-uploads-per-account", "1",       "--max-account-bytes", "50000000",
                             "--max-object-bytes",        "50000000"};
        startServer(options);
    }

protected:
    [[nodiscard]] std::size_t temporaryFiles() {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(server().dataDir() / "files" / "tmp")) {
            n += entry.is_regular_file() ? 1 : 0;
        }
        return n;
    }
};

TEST_F(CloudTransferPace, ADownloadThatIsNeverReadIsEnded) {
    WsClient client = connect();
    const Account account = signUpNew(client, "unread");
    const std::uint16_t port = server().port();
    const std::string path = storeObject(port, account, kLargeObject);
    int status = 0;
    auto connection = stalledDownload(port, path, status);
    ASSERT_EQ(status, 200);
    // Well past the idle grace, far short of the old 30 s per write.
    std::this_thread::sleep_for(5s);
    // A server that still serves sends the whole object now; one that ended the download sends what
    // its socket held, then closes.
    EXPECT_LT(connection->readToEnd(), kLargeObject);
}

TEST_F(CloudTransferPace, StalledAndTricklingUploadsAreEndedAndGiveBackTheirQuota) {
    WsClient client = connect();
    const Account account = signUpNew(client, "stalled");
    const std::uint16_t port = server().port();
    struct Case {
        const char* what;
        std::chrono::milliseconds pause; // between sends of 100 bytes
    };
    // Idle past the grace; never idle that long, but far below the minimum rate.
    for (const Case& c : {Case{"stalled", 60s}, Case{"trickling", 200ms}}) {
        SCOPED_TRACE(c.what);
        HttpConnection connection("127.0.0.1", port);
        HttpRequest request = putRequest(account, "transfers/" + newDocumentId());
        request.declaredLength = 40'000'000;
        connection.sendHead(request);
        const std::string piece(100, 'p');
        ASSERT_TRUE(connection.sendBytes(piece.data(), piece.size()));
        // The upload is under way once its temporary file is there (a sync point, not a time limit).
        for (int i = 0; i < 1000 && temporaryFiles() == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(temporaryFiles(), 1u) << "the upload never began";
        const auto start = std::chrono::steady_clock::now();
        while (temporaryFiles() > 0 && std::chrono::steady_clock::now() - start < 20s) {
            std::this_thread::sleep_for(c.pause < 200ms ? c.pause : 200ms);
            if (c.pause < 1s) {
                (void)connection.sendBytes(piece.data(), piece.size()); // fails once the server closed
            }
        }
        // The old per-read timeout of 30 s would still hold the upload; a trickle would hold it forever.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        EXPECT_EQ(temporaryFiles(), 0u) << "the temporary file is still there";
        connection.close();

        // The reservation of 40 MB and the one upload at a time are free again.
        HttpRequest next = putRequest(account, "transfers/" + newDocumentId());
        next.sourceBytes = 40'000'000;
        next.source = [](std::uint64_t, char* buffer, std::size_t n) { std::fill(buffer, buffer + n, 'n'); };
        const HttpReply put = httpRequest("127.0.0.1", port, next);
        EXPECT_EQ(put.status, 200) << put.body;
        // Room for the next case: the account stores at most one object of this size.
        HttpRequest shrink = putRequest(account, std::string(json::parse(put.body).at("name").as_string()));
        shrink.body = "small";
        EXPECT_EQ(httpRequest("127.0.0.1", port, shrink).status, 200);
    }
}

} // namespace
} // namespace lunvik::test
