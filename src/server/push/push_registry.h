// Which person each device belongs to: an installation that signed in as someone receives that
// person's notices. Nothing a document says changes this, so a profile's `tokens` can stay public.
// Kept in memory and written through to a small SQLite file, so that a device that is away across a
// restart is still known; in cluster mode kept in PostgreSQL only, where every instance sees it.
#pragma once

#include "server/infra/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lunvik::server {

struct DeviceRegistryOptions {
    std::filesystem::path file;            // empty: kept in memory only
    std::size_t maxDevicesPerAccount = 16; // past it the oldest binding goes
};

class PushDatabase;

class DeviceRegistry {
public:
    // Throws core::Error("unavailable") when the file cannot be opened or read. With `shared` (a
    // cluster's), the bindings are kept in its push_devices table instead of the file.
    explicit DeviceRegistry(DeviceRegistryOptions options, std::unique_ptr<PushDatabase> shared = nullptr);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // `token` receives `uid`'s messages from now on, and no other person's: the latest sign-in wins.
    void bind(const std::string& token, const std::string& uid);
    // Only while the token is bound to `uid` (a later sign-in elsewhere keeps its own binding).
    void unbind(const std::string& token, const std::string& uid);

    // The devices bound to `uid`, the oldest binding first.
    [[nodiscard]] std::vector<std::string> devicesOf(const std::string& uid) const;
    [[nodiscard]] std::optional<std::string> ownerOf(const std::string& token) const;

private:
    struct Binding {
        std::string uid;
        std::int64_t storedAt = 0; // seconds since 1970, as written to the file
    };

    void open();
    // With the mutex held. Storage failures are logged: the binding still holds until a restart.
    void store(const std::string& token, const Binding& binding);
    void erase(const std::string& token);
    void forgetFrom(const std::string& uid, const std::string& token);

    DeviceRegistryOptions _options;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, Binding> _byToken;
    std::unordered_map<std::string, std::vector<std::string>> _byUid; // oldest binding first
    sqlite::Database _db;
    sqlite::Statement _upsert;
    sqlite::Statement _delete;
    std::unique_ptr<PushDatabase> _cluster;
};

} // namespace lunvik::server
