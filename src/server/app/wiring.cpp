#include "server/app/wiring.h"

#include "core/error.h"
#include "server/accounts/local_sign_out_bus.h"
#include "server/accounts/postgres_account_store.h"
#include "server/accounts/session_bus.h"
#include "server/accounts/sqlite_account_store.h"
#include "server/documents/bus/local_bus.h"
#include "server/documents/bus/nats_bus.h"
#include "server/documents/store/postgres_store.h"
#include "server/documents/store/sqlite_store.h"
#include "server/files/disk_file_storage.h"
#include "server/files/postgres_file_storage.h"
#include "server/infra/nats_link.h"
#include "server/push/local_push_queue.h"
#include "server/push/postgres_device_registry.h"
#include "server/push/push_cluster.h"
#include "server/push/push_nats.h"
#include "server/push/push_postgres.h"
#include "server/push/push_registry.h"
#include "server/session/local_rate_share.h"
#include "server/session/nats_rate_share.h"

namespace lunvik::server {

Wiring::Wiring(Backends backends) : _backends(std::move(backends)) {
    postgresql::setTimeouts(_backends.storeTimeouts);
}

Wiring::~Wiring() = default;

std::shared_ptr<nats::Link> Wiring::link() const {
    std::lock_guard lock(_linkMutex);
    if (!_link) {
        // Echoed: a module that must not hear itself skips what it tagged (Link::ownMessage).
        _link = std::make_shared<nats::Link>(_backends.bus, nats::LinkOptions{.name = "lunvik-cloud"});
    }
    return _link;
}

std::unique_ptr<Engine> Wiring::engine(EngineOptions options, const std::filesystem::path& databaseFile) const {
    if (_backends.store.empty()) {
        options.store = std::make_unique<SqliteStore>(databaseFile);
        options.bus = std::make_unique<LocalBus>();
    } else {
        options.store = std::make_unique<PostgresStore>(_backends.store);
        NatsBusOptions bus;
        bus.link = link();
        bus.replicas = _backends.streamReplicas;
        options.bus = std::make_unique<NatsBus>(std::move(bus));
    }
    return std::make_unique<Engine>(std::move(options));
}

std::unique_ptr<AccountStore> Wiring::accountStore(const AccountsOptions& options) const {
    if (_backends.store.empty()) {
        return std::make_unique<SqliteAccountStore>(options.databaseFile, options.throttle,
                                                    options.signUpsPerAddress, options.signUpWindow);
    }
    return std::make_unique<PostgresAccountStore>(_backends.store, options.throttle,
                                                  options.signUpsPerAddress, options.signUpWindow);
}

std::unique_ptr<SignOutBus> Wiring::signOutBus() const {
    if (_backends.bus.empty()) {
        return std::make_unique<LocalSignOutBus>();
    }
    return std::make_unique<SessionBus>(link(), _backends.streamReplicas);
}

std::unique_ptr<Accounts> Wiring::accounts(AccountsOptions options) const {
    auto store = accountStore(options);
    return std::make_unique<Accounts>(std::move(options), std::move(store), signOutBus());
}

std::unique_ptr<FileStorage> Wiring::fileStorage(const FilesOptions& options) const {
    if (_backends.store.empty()) {
        return makeDiskFileStorage(options.dataDir, options.limits());
    }
    return makePostgresFileStorage(_backends.store, options.limits(), options.copyBytesPerSecond);
}

std::unique_ptr<FileStore> Wiring::files(FilesOptions options) const {
    auto storage = fileStorage(options);
    return std::make_unique<FileStore>(std::move(options), std::move(storage));
}

std::unique_ptr<PushHub> Wiring::push(PushOptions options) const {
    if (_backends.store.empty()) {
        auto devices = std::make_unique<DeviceRegistry>(options.devices);
        return std::make_unique<PushHub>(std::move(devices),
                                         std::make_unique<LocalPushQueue>(options.limits()));
    }
    if (_backends.bus.empty()) {
        core::fail("invalid-argument", "push in a cluster wants its bus");
    }
    auto devices = std::make_unique<PostgresDeviceRegistry>(
        std::make_unique<PushDatabase>(_backends.store, 0), options.devices.maxDevicesPerAccount);
    const std::int64_t instance = PushCluster::newInstance();
    auto database = std::make_unique<PushDatabase>(_backends.store, instance);
    auto queue = std::make_unique<PushCluster>(options.limits(), instance, std::move(database),
                                               std::make_unique<NatsPushRelay>(link(), instance));
    return std::make_unique<PushHub>(std::move(devices), std::move(queue));
}

std::shared_ptr<RateShare> Wiring::rateShare() const {
    if (_backends.bus.empty()) {
        return std::make_shared<LocalRateShare>();
    }
    return std::make_shared<NatsRateShare>(link());
}

} // namespace lunvik::server
