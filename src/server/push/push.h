// Push delivery: device tokens, the connections that registered them, and the messages waiting for
// devices that are not connected. Plain C++; the transport and the engine call it from their threads.
#pragma once

#include "core/protocol.h"
#include "server/documents/engine.h"
#include "server/push/push_registry.h"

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
    // Each device counts a whole message, also when the devices of one send share it in memory.
    std::size_t maxQueuedBytesPerDevice = 256 * 1024;
    std::chrono::seconds timeToLive{28 * 24 * 3600};
    // Across all devices, so that many devices that are away cannot fill the memory.
    std::size_t maxQueuedInAll = 200'000;
    std::size_t maxQueuedBytesInAll = 64 * 1024 * 1024;
    // Which person each device belongs to (empty file: in memory only).
    DeviceRegistryOptions devices;
    // Cluster mode, libpq conninfo or postgresql:// URL: the waiting messages, the devices' bindings
    // (unless devices.postgres names another database) and which instance holds each device's
    // connection in PostgreSQL, shared by the instances. Empty: in this process as above.
    std::string postgres;
    // With `postgres`, nats://HOST:PORT: an instance tells the one that holds a device's connection
    // that messages wait for it. Empty: a device on another instance gets them at its next connection.
    std::string natsUrl;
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
    std::size_t dropped = 0;   // not a device token, or larger than a device may keep
    std::size_t evicted = 0;   // older waiting messages dropped to make room for it
};

// The text of a notice the server writes itself: at most `maxChars` characters (code points), else
// cut on a character boundary with an ellipsis as the last one.
inline constexpr std::size_t kNoticeTextChars = 100;
[[nodiscard]] std::string noticeText(std::string_view text, std::size_t maxChars = kNoticeTextChars);

class PushDatabase;
class PushRelay;

class PushHub {
public:
    using Clock = std::chrono::steady_clock;

    // Throws core::Error("unavailable") when the devices' file, PostgreSQL or NATS cannot be used.
    explicit PushHub(PushOptions options = {});
    ~PushHub();
    PushHub(const PushHub&) = delete;
    PushHub& operator=(const PushHub&) = delete;

    // The connection behind `sink` receives the token's messages from now on, starting with those
    // that waited for it.
    void attach(const std::string& token, const std::shared_ptr<Sink>& sink);
    // The connection is gone (or no longer wants the token).
    void detach(const std::string& token, const Sink* sink);

    // The installation behind `token` signed in as `uid` (see DeviceRegistry), or signed out.
    void bind(const std::string& token, const std::string& uid) { _registry.bind(token, uid); }
    void unbind(const std::string& token, const std::string& uid) { _registry.unbind(token, uid); }
    [[nodiscard]] std::vector<std::string> devicesOf(const std::string& uid) const {
        return _registry.devicesOf(uid);
    }

    // Sends to each distinct token once. Never blocks on a connection.
    PushOutcome send(const std::vector<std::string>& tokens, const core::wire::PushMessage& message);
    // To the devices bound to `uid`.
    PushOutcome sendToUser(const std::string& uid, const core::wire::PushMessage& message);

    // Messages waiting for devices: those this process holds, or in cluster mode the cluster's count
    // as this instance last saw it (no query of its own).
    [[nodiscard]] std::uint64_t waiting() const;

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
    // Cluster mode: hands what waits in PostgreSQL for `tokens` to their connections here.
    void deliverWaiting(const std::vector<std::string>& tokens);
    void alsoElsewhere(const std::vector<std::string>& tokens, const std::string& body, std::size_t bytes);
    PushOutcome sendInCluster(const std::vector<std::string>& tokens, const core::wire::PushMessage& message);

    PushOptions _options;
    DeviceRegistry _registry;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, Device> _devices;
    std::map<std::uint64_t, Entry*> _byOrder; // every waiting message, oldest first
    std::uint64_t _nextOrder = 0;
    std::size_t _queued = 0;
    std::size_t _queuedBytes = 0;

    std::int64_t _instance = 0;
    std::unique_ptr<PushDatabase> _cluster;
    std::unique_ptr<PushRelay> _relay; // last: it goes first, and no word arrives after it
};

// ---- the operators' route, POST /v1/admin/push ----

struct AdminPush {
    std::optional<std::string> uid;  // to the devices bound to this user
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
