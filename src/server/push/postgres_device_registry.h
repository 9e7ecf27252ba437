// The device bindings of a cluster's instances, in PostgreSQL's push_devices table, where every
// instance sees them.
#pragma once

#include "server/push/device_bindings.h"

#include <cstddef>
#include <memory>

namespace lunvik::server {

class PushDatabase;

class PostgresDeviceRegistry final : public DeviceBindings {
public:
    // Past `maxDevicesPerAccount` an account's oldest binding goes.
    PostgresDeviceRegistry(std::unique_ptr<PushDatabase> database, std::size_t maxDevicesPerAccount);
    ~PostgresDeviceRegistry() override;

    void bind(const std::string& token, const std::string& uid) override;
    void unbind(const std::string& token, const std::string& uid) override;
    [[nodiscard]] std::vector<std::string> devicesOf(const std::string& uid) const override;
    [[nodiscard]] std::optional<std::string> ownerOf(const std::string& token) const override;

private:
    std::unique_ptr<PushDatabase> _database;
    std::size_t _maxDevicesPerAccount;
};

} // namespace lunvik::server
