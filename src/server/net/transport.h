// HTTP and WebSocket on one port (plain or TLS). Keeps Beast out of every other file.
#pragma once

#include "server/net/transport_options.h"

#include <memory>
#include <string>

namespace lunvik::server {

class Engine;
class Accounts;
class FileStore;
class PushHub;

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
