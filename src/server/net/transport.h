// HTTP and WebSocket on one port (plain or TLS). Keeps Beast out of every other file.
#pragma once

#include "core/protocol.h"
#include "server/session/account_rates.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace lunvik::server {

class Engine;
class Accounts;
class FileStore;
class PushHub;

struct TransportOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8765;
    std::optional<std::filesystem::path> tlsCertificate; // PEM chain
    std::optional<std::filesystem::path> tlsKey;         // PEM private key
    unsigned threads = 2;
    std::size_t maxMessageBytes = core::wire::kMaxRequestBytes; // one incoming WebSocket message
    std::size_t maxOutgoingBytes = 64u << 20; // queued for one connection before it is cut off
    std::string adminKey;                     // of POST /v1/admin/push and GET /metrics; never logged
    bool metricsPublic = false;               // GET /metrics without the admin key
    AccountRateOptions rates;                 // commits per account, over all its connections
    // A trusted proxy stands in front: a client's address is the one it appended to X-Forwarded-For.
    bool trustForwardedFor = false;
};

class Transport {
public:
    // Binds at once; throws std::runtime_error when the address cannot be used. With `files`, serves
    // the file store at /v1/files; with `push`, push registration and POST /v1/admin/push.
    Transport(TransportOptions options, Engine& engine, Accounts& accounts, FileStore* files = nullptr,
              PushHub* push = nullptr);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // "HOST:PORT" as bound (the real port when 0 was asked for).
    [[nodiscard]] std::string boundAddress() const;
    // Serves until SIGINT or SIGTERM, or stop(); returns once every connection has ended.
    void run();
    void stop();
    // Whether every connection ended within the shutdown's time bound. When not, one may still
    // wait inside the stopped loop: the transport must then outlive whatever that connection uses.
    [[nodiscard]] bool drained() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// An IP address (v4 or v6) of this host only.
[[nodiscard]] bool isLoopbackAddress(const std::string& host);

} // namespace lunvik::server
