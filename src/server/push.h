// Push delivery: device tokens, the connections that registered them, and the messages waiting for
// devices that are not connected. Plain C++; the transport and the engine call it from their threads.
#pragma once

#include "core/protocol.h"
#include "server/engine.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lunvik::server {

struct PushOptions {
    std::size_t maxQueuedPerDevice = 100; // the oldest goes when a new one comes
    std::chrono::seconds timeToLive{28 * 24 * 3600};
    // Across all devices, so that profiles full of made-up tokens cannot fill the memory.
    std::size_t maxQueuedInAll = 200'000;
};

// The device token of an installation: a one-way function of its secret, so that the token can be
// public (profiles hold it) while only the installation itself receives its messages.
[[nodiscard]] std::string deviceToken(std::string_view installation);
[[nodiscard]] bool isDeviceToken(std::string_view text);

// A new message: a random id and the time now.
[[nodiscard]] core::wire::PushMessage newPushMessage(std::optional<core::wire::PushNotification> notification,
                                                     std::map<std::string, std::string> data = {});

struct PushOutcome {
    std::size_t delivered = 0; // devices connected now
    std::size_t queued = 0;    // devices that get it when they connect
    std::size_t dropped = 0;   // not a device token, or no room left
};

class PushHub {
public:
    using Clock = std::chrono::steady_clock;

    explicit PushHub(PushOptions options = {});

    // The connection behind `sink` receives the token's messages from now on, starting with those
    // that waited for it.
    void attach(const std::string& token, const std::shared_ptr<Sink>& sink);
    // The connection is gone (or no longer wants the token).
    void detach(const std::string& token, const Sink* sink);

    // Sends to each distinct token once. Never blocks on a connection.
    PushOutcome send(const std::vector<std::string>& tokens, const core::wire::PushMessage& message);

    [[nodiscard]] std::size_t queuedInAll() const;

private:
    struct Waiting {
        std::shared_ptr<const std::string> frame;
        Clock::time_point expires;
    };
    struct Device {
        std::vector<std::shared_ptr<Sink>> sinks;
        std::deque<Waiting> waiting;
    };

    // With the mutex held.
    void dropExpired(Device& device, Clock::time_point now);
    void sweepExpired(Clock::time_point now);

    PushOptions _options;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, Device> _devices;
    std::size_t _queued = 0;
};

// ---- the operators' route, POST /v1/admin/push ----

struct AdminPush {
    std::optional<std::string> uid;  // to the tokens in users/{uid}
    std::vector<std::string> tokens; // else to these
    std::optional<core::wire::PushNotification> notification;
    std::map<std::string, std::string> data;
};

// The body, or what is wrong with it.
[[nodiscard]] std::variant<AdminPush, std::string> parseAdminPush(std::string_view body);
[[nodiscard]] std::string encodeAdminPush(const AdminPush& push);
[[nodiscard]] std::string encodePushOutcome(const PushOutcome& outcome);

// The strings of an array field of a stored document (other items and kinds are left out).
[[nodiscard]] std::vector<std::string> stringArray(const core::Map* document, std::string_view field);

// The key of the admin route: read from `file`, or made (256 random bits as hex, owner-only) when
// the file does not exist. Throws std::runtime_error when it cannot be read or made, or is too short.
[[nodiscard]] std::string loadOrCreateAdminKey(const std::filesystem::path& file);
// In constant time, whatever the offered length.
[[nodiscard]] bool adminKeyMatches(std::string_view key, std::string_view offered);

} // namespace lunvik::server
