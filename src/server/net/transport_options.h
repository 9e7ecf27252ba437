// What a transport is asked to serve, and how: its address, TLS, threads and the bounds of a
// connection.
#pragma once

#include "core/protocol.h"
#include "server/session/account_rates.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lunvik::server {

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

} // namespace lunvik::server
