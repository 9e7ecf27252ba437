// The push queue of a cluster's instances: messages for devices that are away wait in PostgreSQL,
// where each instance also notes which devices it holds connections of; the instance that holds
// a device's connection is woken through the relay to hand it what waits.
#pragma once

#include "server/push/push_queue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace lunvik::server {

class PushDatabase;
class PushRelay;

class PushCluster final : public PushQueue {
public:
    // `instance` names this one in `database` and to `relay`. Listens on `relay` at once.
    PushCluster(PushQueueLimits limits, std::int64_t instance, std::unique_ptr<PushDatabase> database,
                std::unique_ptr<PushRelay> relay);
    ~PushCluster() override;
    PushCluster(const PushCluster&) = delete;
    PushCluster& operator=(const PushCluster&) = delete;

    void attach(const std::string& token, const std::shared_ptr<Sink>& sink) override;
    void detach(const std::string& token, const Sink* sink) override;
    PushOutcome send(const std::vector<std::string>& tokens, const core::wire::PushMessage& message) override;
    // The cluster's count as this instance last saw it.
    [[nodiscard]] std::uint64_t waiting() const override;

    // A new number for an instance, drawn at every start so that rows an earlier run left never
    // name this one.
    [[nodiscard]] static std::int64_t newInstance();

private:
    // Hands what waits in PostgreSQL for `tokens` to their connections here.
    void deliverWaiting(const std::vector<std::string>& tokens);
    void alsoElsewhere(const std::vector<std::string>& tokens, const std::string& body, std::size_t bytes);

    PushQueueLimits _limits;
    std::int64_t _instance;
    std::unique_ptr<PushDatabase> _database;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Sink>>> _devices; // connected here
    std::unique_ptr<PushRelay> _relay; // last: it goes first, and no word arrives after it
};

} // namespace lunvik::server
