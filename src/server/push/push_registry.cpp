#include "server/push/push_registry.h"

#include "core/error.h"
#include "server/base/log.h"

#include <algorithm>
#include <chrono>

namespace lunvik::server {
namespace {

// A device binds again on every connection; its row is written again only this often, so that a
// reconnecting crowd does not turn into as many writes. The order of eviction is this coarse too.
constexpr std::int64_t kRefreshSeconds = 24 * 3600;

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

DeviceRegistry::DeviceRegistry(DeviceRegistryOptions options) : _options(std::move(options)) {
    _options.maxDevicesPerAccount = std::max<std::size_t>(1, _options.maxDevicesPerAccount);
    if (_options.file.empty()) {
        return;
    }
    try {
        open();
    } catch (const core::Error& e) {
        // Left as it is: nothing here may take the place of what an operator can still recover.
        core::fail("unavailable",
                   "the push devices file " + _options.file.string() + " cannot be used: " + e.what());
    }
}

DeviceRegistry::~DeviceRegistry() = default;

void DeviceRegistry::open() {
    _db = sqlite::Database(_options.file);
    _db.exec("PRAGMA journal_mode=WAL", "push devices");
    // A binding lost to a power failure is made again at the device's next sign-in or registration.
    _db.exec("PRAGMA synchronous=NORMAL", "push devices");
    _db.exec("CREATE TABLE IF NOT EXISTS devices("
             "token TEXT PRIMARY KEY, uid TEXT NOT NULL, bound_at INTEGER NOT NULL) WITHOUT ROWID",
             "push devices");
    _upsert = sqlite::Statement(_db, "INSERT INTO devices(token, uid, bound_at) VALUES(?1, ?2, ?3) "
                                     "ON CONFLICT(token) DO UPDATE SET uid = ?2, bound_at = ?3");
    _delete = sqlite::Statement(_db, "DELETE FROM devices WHERE token = ?1");

    std::vector<std::string> over; // bound past a lowered --max-devices-per-account
    {
        sqlite::Statement all(_db, "SELECT token, uid, bound_at FROM devices ORDER BY bound_at, token");
        sqlite::Use use(all);
        int rc;
        while ((rc = use.step()) == sqlite::kRow) {
            std::string token = use.columnText(0);
            Binding binding{use.columnText(1), use.columnInt(2)};
            std::vector<std::string>& devices = _byUid[binding.uid];
            devices.push_back(token);
            if (devices.size() > _options.maxDevicesPerAccount) {
                over.push_back(devices.front());
                _byToken.erase(devices.front());
                devices.erase(devices.begin());
            }
            _byToken.emplace(std::move(token), std::move(binding));
        }
        if (rc != sqlite::kDone) {
            core::fail("unavailable", "push devices: " + _db.errorMessage());
        }
    }
    for (const std::string& token : over) {
        erase(token);
    }
}

void DeviceRegistry::bind(const std::string& token, const std::string& uid) {
    std::lock_guard lock(_mutex);
    const std::int64_t now = secondsNow();
    auto it = _byToken.find(token);
    if (it != _byToken.end() && it->second.uid == uid) {
        std::vector<std::string>& devices = _byUid[uid];
        std::erase(devices, token);
        devices.push_back(token);
        if (now - it->second.storedAt >= kRefreshSeconds) {
            it->second.storedAt = now;
            store(token, it->second);
        }
        return;
    }
    if (it != _byToken.end()) {
        forgetFrom(it->second.uid, token);
        it->second = Binding{uid, now};
    } else {
        it = _byToken.emplace(token, Binding{uid, now}).first;
    }
    store(token, it->second);
    std::vector<std::string>& devices = _byUid[uid];
    devices.push_back(token);
    if (devices.size() > _options.maxDevicesPerAccount) {
        const std::string oldest = devices.front();
        devices.erase(devices.begin());
        _byToken.erase(oldest);
        erase(oldest);
        log::debug("push: an account passed its device limit; its oldest device binding went");
    }
}

void DeviceRegistry::unbind(const std::string& token, const std::string& uid) {
    std::lock_guard lock(_mutex);
    auto it = _byToken.find(token);
    if (it == _byToken.end() || it->second.uid != uid) {
        return;
    }
    _byToken.erase(it);
    forgetFrom(uid, token);
    erase(token);
}

std::vector<std::string> DeviceRegistry::devicesOf(const std::string& uid) const {
    std::lock_guard lock(_mutex);
    auto it = _byUid.find(uid);
    return it == _byUid.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::string> DeviceRegistry::ownerOf(const std::string& token) const {
    std::lock_guard lock(_mutex);
    auto it = _byToken.find(token);
    return it == _byToken.end() ? std::nullopt : std::optional<std::string>(it->second.uid);
}

void DeviceRegistry::forgetFrom(const std::string& uid, const std::string& token) {
    auto it = _byUid.find(uid);
    if (it == _byUid.end()) {
        return;
    }
    std::erase(it->second, token);
    if (it->second.empty()) {
        _byUid.erase(it);
    }
}

void DeviceRegistry::store(const std::string& token, const Binding& binding) {
    if (!_db) {
        return;
    }
    sqlite::Use use(_upsert);
    if (use.text(1, token).text(2, binding.uid).integer(3, binding.storedAt).step() != sqlite::kDone) {
        log::warn("push: cannot keep a device binding (it holds until a restart): " + _db.errorMessage());
    }
}

void DeviceRegistry::erase(const std::string& token) {
    if (!_db) {
        return;
    }
    sqlite::Use use(_delete);
    if (use.text(1, token).step() != sqlite::kDone) {
        log::warn("push: cannot forget a device binding (it may come back after a restart): " +
                  _db.errorMessage());
    }
}

} // namespace lunvik::server
