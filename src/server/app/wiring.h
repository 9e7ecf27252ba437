// The one place that picks the backends: embedded (SQLite and files in the data folder, nobody
// else to tell) or a cluster's (PostgreSQL for what the instances share, one NATS connection for
// what they tell each other), and hands each module its own as an interface.
#pragma once

#include "server/accounts/accounts.h"
#include "server/documents/engine.h"
#include "server/files/files.h"
#include "server/infra/postgresql.h"
#include "server/push/push_hub.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace lunvik::server {

class AccountStore;
class FileStorage;
class RateShare;
class SignOutBus;
namespace nats {
class Link;
}

struct Backends {
    // libpq conninfo or postgresql:// URL: documents, accounts, sessions, throttles, files and push
    // in that database, shared by the instances. Empty: in this process and its data folder.
    std::string store;
    // nats://HOST:PORT: the other instances are told of commits, sign-outs, write rates and waiting
    // pushes. Empty: there are none to tell.
    std::string bus;
    // Of every connection to `store`.
    postgresql::Timeouts storeTimeouts;
    // Copies of the bus's JetStream streams (commits, sign-outs) on the nodes of a NATS cluster.
    int streamReplicas = 1;
};

class Wiring {
public:
    explicit Wiring(Backends backends);
    ~Wiring();
    Wiring(const Wiring&) = delete;
    Wiring& operator=(const Wiring&) = delete;

    // Each throws what its storage or the bus throws when it cannot be used (core::Error
    // "unavailable", std::runtime_error).
    // SQLite in `databaseFile` and no peers, or the cluster's PostgreSQL and NATS.
    [[nodiscard]] std::unique_ptr<Engine> engine(EngineOptions options,
                                                 const std::filesystem::path& databaseFile) const;
    [[nodiscard]] std::unique_ptr<AccountStore> accountStore(const AccountsOptions& options) const;
    [[nodiscard]] std::unique_ptr<SignOutBus> signOutBus() const;
    [[nodiscard]] std::unique_ptr<Accounts> accounts(AccountsOptions options) const;
    [[nodiscard]] std::unique_ptr<FileStorage> fileStorage(const FilesOptions& options) const;
    [[nodiscard]] std::unique_ptr<FileStore> files(FilesOptions options) const;
    [[nodiscard]] std::unique_ptr<PushHub> push(PushOptions options) const;
    [[nodiscard]] std::shared_ptr<RateShare> rateShare() const;

    // This instance's one NATS connection, made at its first use, so that a failure names the first
    // part that needed it; every module that speaks NATS shares it. Throws core::Error.
    [[nodiscard]] std::shared_ptr<nats::Link> link() const;

private:
    Backends _backends;
    mutable std::mutex _linkMutex;
    mutable std::shared_ptr<nats::Link> _link;
};

} // namespace lunvik::server
