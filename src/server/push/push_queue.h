// Where a push message goes: to the connections of its devices that are here, else to wait for
// them. One implementation in this process alone, one shared by the instances of a cluster.
#pragma once

#include "core/protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lunvik::server {

class Sink;

struct PushOutcome {
    std::size_t delivered = 0; // devices connected now
    std::size_t queued = 0;    // devices that get it when they connect
    std::size_t dropped = 0;   // not a device token, or larger than a device may keep
    std::size_t evicted = 0;   // older waiting messages dropped to make room for it
};

// What may wait for devices that are away; the oldest goes first.
struct PushQueueLimits {
    std::size_t perDevice = 0;
    std::size_t bytesPerDevice = 0;
    std::size_t inAll = 0;
    std::size_t bytesInAll = 0;
    std::chrono::seconds timeToLive{0};
};

// {"event":"push","token":"<64 hex>", ahead of a shared body: what a waiting message costs.
inline constexpr std::size_t kPushEnvelopeBytes = 26 + core::wire::kPushTokenChars + 2;

// What the two queues share of a send: each distinct device token of `tokens` once, in order (the
// others counted as dropped); whether a message fits what may wait; one frame to each connection.
[[nodiscard]] std::vector<const std::string*> distinctDeviceTokens(const std::vector<std::string>& tokens,
                                                                   PushOutcome& outcome);
[[nodiscard]] inline bool fitsWaiting(std::size_t bytes, const PushQueueLimits& limits) {
    return bytes <= limits.bytesPerDevice && bytes <= limits.bytesInAll;
}
void sendToEach(const std::vector<std::shared_ptr<Sink>>& sinks, const std::string& token,
                const std::shared_ptr<const std::string>& body);

class PushQueue {
public:
    virtual ~PushQueue() = default;

    // The connection behind `sink` receives the token's messages from now on, starting with those
    // that waited for it.
    virtual void attach(const std::string& token, const std::shared_ptr<Sink>& sink) = 0;
    // The connection is gone (or no longer wants the token).
    virtual void detach(const std::string& token, const Sink* sink) = 0;
    // To each distinct token once. Never blocks on a connection.
    virtual PushOutcome send(const std::vector<std::string>& tokens,
                             const core::wire::PushMessage& message) = 0;
    // Messages waiting for devices, as this instance knows them (no query of its own).
    [[nodiscard]] virtual std::uint64_t waiting() const = 0;
};

} // namespace lunvik::server
