// Push delivery: which person each device belongs to (DeviceBindings), and the connections that
// registered device tokens and the messages that wait for the others (a PushQueue), each in this
// process or shared by a cluster's instances. Plain C++; the transport and the engine call it from
// their threads.
#pragma once

#include "core/protocol.h"
#include "server/push/device_bindings.h"
#include "server/push/push_queue.h"
#include "server/push/push_registry.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lunvik::server {

struct PushOptions {
    std::size_t maxQueuedPerDevice = 100; // the oldest goes when a new one comes
    // Each device counts a whole message, also when the devices of one send share it in memory.
    std::size_t maxQueuedBytesPerDevice = 256 * 1024;
    std::chrono::seconds timeToLive{28 * 24 * 3600};
    // Across all devices, so that many devices that are away cannot fill the memory.
    std::size_t maxQueuedInAll = 200'000;
    std::size_t maxQueuedBytesInAll = 64 * 1024 * 1024;
    // Which person each device belongs to (empty file: in memory only).
    DeviceRegistryOptions devices;

    [[nodiscard]] PushQueueLimits limits() const {
        return {maxQueuedPerDevice, maxQueuedBytesPerDevice, maxQueuedInAll, maxQueuedBytesInAll, timeToLive};
    }
};

class PushHub {
public:
    PushHub(std::unique_ptr<DeviceBindings> devices, std::unique_ptr<PushQueue> queue);
    ~PushHub();
    PushHub(const PushHub&) = delete;
    PushHub& operator=(const PushHub&) = delete;

    // The connection behind `sink` receives the token's messages from now on, starting with those
    // that waited for it.
    void attach(const std::string& token, const std::shared_ptr<Sink>& sink) { _queue->attach(token, sink); }
    // The connection is gone (or no longer wants the token).
    void detach(const std::string& token, const Sink* sink) { _queue->detach(token, sink); }

    // The installation behind `token` signed in as `uid` (see DeviceBindings), or signed out.
    void bind(const std::string& token, const std::string& uid) { _registry->bind(token, uid); }
    void unbind(const std::string& token, const std::string& uid) { _registry->unbind(token, uid); }
    [[nodiscard]] std::vector<std::string> devicesOf(const std::string& uid) const {
        return _registry->devicesOf(uid);
    }

    // Sends to each distinct token once. Never blocks on a connection.
    PushOutcome send(const std::vector<std::string>& tokens, const core::wire::PushMessage& message) {
        return _queue->send(tokens, message);
    }
    // To the devices bound to `uid`.
    PushOutcome sendToUser(const std::string& uid, const core::wire::PushMessage& message) {
        return send(_registry->devicesOf(uid), message);
    }

    // Messages waiting for devices: those this process holds, or in cluster mode the cluster's count
    // as this instance last saw it (no query of its own).
    [[nodiscard]] std::uint64_t waiting() const { return _queue->waiting(); }

private:
    std::unique_ptr<DeviceBindings> _registry;
    std::unique_ptr<PushQueue> _queue;
};

} // namespace lunvik::server
