// The device bindings of one server: kept in memory and written through to a small SQLite file, so
// that a device that is away across a restart is still known.
#pragma once

#include "server/infra/sqlite.h"
#include "server/push/device_bindings.h"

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

class DeviceRegistry final : public DeviceBindings {
public:
    // Throws core::Error("unavailable") when the file cannot be opened or read.
    explicit DeviceRegistry(DeviceRegistryOptions options);
    ~DeviceRegistry() override;
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    void bind(const std::string& token, const std::string& uid) override;
    void unbind(const std::string& token, const std::string& uid) override;
    [[nodiscard]] std::vector<std::string> devicesOf(const std::string& uid) const override;
    [[nodiscard]] std::optional<std::string> ownerOf(const std::string& token) const override;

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
};

} // namespace lunvik::server
