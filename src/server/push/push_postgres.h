// What push keeps in PostgreSQL in cluster mode: which person each device belongs to, which
// instance holds a connection of each device, and the messages that wait for devices that are away.
// One connection, used by one caller at a time.
#pragma once

#include "server/infra/postgresql.h"
#include "server/push/push_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lunvik::server {

class PushDatabase {
public:
    // Makes the push_* tables when missing. Throws core::Error("unavailable") when it cannot.
    // `instance` (1 to 2^31-1) names this server among the cluster's; 0 for the registry alone.
    PushDatabase(const std::string& conninfo, std::int64_t instance);
    ~PushDatabase();
    PushDatabase(const PushDatabase&) = delete;
    PushDatabase& operator=(const PushDatabase&) = delete;

    // The bindings (see DeviceBindings); each throws core::Error("unavailable").
    void bind(const std::string& token, const std::string& uid, std::size_t maxDevices);
    void unbind(const std::string& token, const std::string& uid);
    [[nodiscard]] std::vector<std::string> devicesOf(const std::string& uid);
    [[nodiscard]] std::optional<std::string> ownerOf(const std::string& token);

    // This instance holds a connection of `token`, or no longer.
    void present(const std::string& token);
    void absent(const std::string& token);
    // The live instances that hold a connection of each of `tokens` (an instance whose database
    // sessions are gone is not live).
    [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> holders(const std::vector<std::string>& tokens);

    struct Queued {
        std::size_t queued = 0;
        std::size_t evicted = 0;
    };
    // Queues `body` for each token in one transaction, dropping expired messages and then the
    // oldest of the device, then of all, to stay within `limits`.
    Queued enqueue(const std::vector<std::string>& tokens, const std::string& body, std::size_t bytes,
                   const PushQueueLimits& limits);
    // Takes the messages that wait for `token` (oldest first), leaving none.
    [[nodiscard]] std::vector<std::string> drain(const std::string& token);
    // The cluster's count of waiting messages as this instance's last enqueue or drain left it.
    [[nodiscard]] std::uint64_t lastSeenTotal() const {
        return _lastSeenTotal.load(std::memory_order_relaxed);
    }

private:
    template <class F> auto withConnection(F&& work);

    std::int64_t _instance;
    std::mutex _mutex;
    postgresql::Connection _db;
    std::atomic<std::uint64_t> _lastSeenTotal{0};
};

} // namespace lunvik::server
