// A JetStream stream that several instances share: the first to start makes it, the others take it
// as it is. An instance never undoes what another one, or an operator, set on it; it only raises
// the replicas to what it was told, so that a stream made before the cluster grew follows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nats/nats.h>
#include <string>

namespace lunvik::server::nats {

struct StreamSettings {
    std::string name;
    std::string subject;
    std::chrono::seconds keep{600};
    std::int64_t maxBytes = std::int64_t{1} << 30;
    // A message resent with the same id within this time is stored once.
    std::chrono::seconds duplicates{120};
    // Copies on as many nats-servers of a cluster; one nats-server holds one.
    int replicas = 1;
};

// What the stream has once this returns.
struct StreamState {
    int replicas = 0;
    bool made = false; // by this call
    bool raised = false;
};

// Makes the stream when missing; otherwise leaves its settings, only raising its replicas to
// wanted.replicas. Throws core::Error("unavailable") with the server's reason when it cannot.
StreamState ensureStream(jsCtx* js, const StreamSettings& wanted);

} // namespace lunvik::server::nats
