// The sign-outs of a cluster's instances, told to the others over core NATS, so that a session's
// connections end on every instance, not only on the one that signed it out. A message carries the
// SHA-256 of the token (in hex), never the token. One that is lost is made up for by the connections'
// periodic re-check of their session.
#pragma once

#include "server/infra/nats_link.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <nats/nats.h>
#include <string>
#include <string_view>

namespace lunvik::server {

class SessionBus {
public:
    static constexpr const char* kSubject = "lunvik.sessions.revoked";

    // Connects and listens; `revoked` gets the token hash (32 bytes) of each sign-out elsewhere, on a
    // thread of libnats. Throws core::Error("unavailable") when it cannot connect.
    SessionBus(const std::string& url, std::function<void(std::string tokenHash)> revoked);
    ~SessionBus(); // no call of `revoked` runs or follows once it returns
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Tells the other instances; while the server is away the message waits in a buffer.
    void publish(std::string_view tokenHash);

    [[nodiscard]] std::uint64_t failedSends() const { return _failedSends.load(); }
    [[nodiscard]] std::uint64_t malformed() const { return _malformed.load(); }

private:
    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);

    std::function<void(std::string)> _revoked;
    nats::Link _link;
    std::atomic<std::uint64_t> _failedSends{0};
    std::atomic<std::uint64_t> _malformed{0};
};

} // namespace lunvik::server
