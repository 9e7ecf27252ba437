#include "server/push/postgres_device_registry.h"

#include "core/error.h"
#include "server/base/log.h"
#include "server/push/push_postgres.h"

#include <algorithm>

namespace lunvik::server {

PostgresDeviceRegistry::PostgresDeviceRegistry(std::unique_ptr<PushDatabase> database,
                                               std::size_t maxDevicesPerAccount)
    : _database(std::move(database)), _maxDevicesPerAccount(std::max<std::size_t>(1, maxDevicesPerAccount)) {}

PostgresDeviceRegistry::~PostgresDeviceRegistry() = default;

void PostgresDeviceRegistry::bind(const std::string& token, const std::string& uid) {
    try {
        _database->bind(token, uid, _maxDevicesPerAccount);
    } catch (const core::Error& e) {
        log::warn(std::string("push: cannot keep a device binding (made again at its next sign-in): ") +
                  e.what());
    }
}

void PostgresDeviceRegistry::unbind(const std::string& token, const std::string& uid) {
    try {
        _database->unbind(token, uid);
    } catch (const core::Error& e) {
        log::warn(std::string("push: cannot forget a device binding: ") + e.what());
    }
}

std::vector<std::string> PostgresDeviceRegistry::devicesOf(const std::string& uid) const {
    try {
        return _database->devicesOf(uid);
    } catch (const core::Error& e) {
        log::error(std::string("push: cannot read an account's devices: ") + e.what());
        return {};
    }
}

std::optional<std::string> PostgresDeviceRegistry::ownerOf(const std::string& token) const {
    try {
        return _database->ownerOf(token);
    } catch (const core::Error& e) {
        log::error(std::string("push: cannot read a device's owner: ") + e.what());
        return std::nullopt;
    }
}

} // namespace lunvik::server
