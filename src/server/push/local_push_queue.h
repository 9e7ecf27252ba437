// The push queue of a server with no other instance: the messages for devices that are away wait
// in memory, bounded per device and in all, and go out when the device connects.
#pragma once

#include "server/push/push_queue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace lunvik::server {

class LocalPushQueue final : public PushQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit LocalPushQueue(PushQueueLimits limits);

    void attach(const std::string& token, const std::shared_ptr<Sink>& sink) override;
    void detach(const std::string& token, const Sink* sink) override;
    PushOutcome send(const std::vector<std::string>& tokens, const core::wire::PushMessage& message) override;
    [[nodiscard]] std::uint64_t waiting() const override;

private:
    struct Waiting {
        std::shared_ptr<const std::string> body; // shared by the devices of one send
        std::size_t bytes = 0;                   // of the frame it becomes
        std::uint64_t order = 0;                 // of all waiting messages; also the order they expire in
        Clock::time_point expires;
    };
    struct Device {
        std::vector<std::shared_ptr<Sink>> sinks;
        std::deque<Waiting> waiting;
        std::size_t bytes = 0;
    };
    using Entry = std::unordered_map<std::string, Device>::value_type;

    // With the mutex held. `keep` stays in the map even when it holds nothing.
    void queue(Entry& entry, const std::shared_ptr<const std::string>& body, std::size_t bytes,
               Clock::time_point now, PushOutcome& outcome);
    void dropFront(Entry& entry);
    // Every message has the same time to live, so the oldest of all is the first to expire.
    void dropExpired(Clock::time_point now, const Entry* keep);
    // Drops the oldest waiting message of all; false when none waits.
    bool dropOldest(const Entry* keep);
    void forgetIfIdle(Entry& entry, const Entry* keep);

    PushQueueLimits _limits;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, Device> _devices;
    std::map<std::uint64_t, Entry*> _byOrder; // every waiting message, oldest first
    std::uint64_t _nextOrder = 0;
    std::size_t _queued = 0;
    std::size_t _queuedBytes = 0;
};

} // namespace lunvik::server
