// Modules built through the server's own wiring, from the store and the bus a test names, so that
// a test's instance is made as lunvik-cloud makes it.
#pragma once

#include "server/accounts/account_store.h"
#include "server/accounts/accounts.h"
#include "server/accounts/sign_out_bus.h"
#include "server/app/wiring.h"
#include "server/files/file_storage.h"
#include "server/files/files.h"

#include <string>

namespace lunvik::server {

// Empty: SQLite in databaseFile; natsUrl empty: no other instance hears of a sign-out.
struct AccountsSetup : AccountsOptions {
    std::string postgres;
    std::string natsUrl;
};

class WiredAccounts : public Accounts {
public:
    explicit WiredAccounts(const AccountsSetup& setup)
        : WiredAccounts(setup, Wiring({setup.postgres, setup.natsUrl})) {}

private:
    WiredAccounts(const AccountsSetup& setup, const Wiring& wiring)
        : Accounts(setup, wiring.accountStore(setup), wiring.signOutBus()) {}
};

// Empty: on disk in dataDir.
struct FilesSetup : FilesOptions {
    std::string postgres;
};

class WiredFileStore : public FileStore {
public:
    explicit WiredFileStore(const FilesSetup& setup)
        : FileStore(setup, Wiring({setup.postgres, {}}).fileStorage(setup)) {}
};

} // namespace lunvik::server
