// Accounts: e-mail and password sign-up and sign-in, profiles, sessions, sign-in throttling, over
// an AccountStore (an SQLite file of its own, or PostgreSQL shared by a cluster's instances) and a
// SignOutBus (to the other instances, if any); password hashing (argon2id) on a small bounded
// worker pool so that it never stalls the network or the document engine.
#pragma once

#include "core/protocol.h"
#include "server/accounts/account_rules.h"
#include "server/accounts/sign_in_throttle.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace lunvik::server {

class AccountStore;
class SignOutBus;

struct AccountsOptions {
    std::filesystem::path databaseFile; // of the SQLite store, where one is made (see app/wiring.h)
    unsigned hashThreads = 1;
    std::size_t maxQueuedHashes = 64; // beyond this, sign-up and sign-in answer ERROR_TOO_MANY_REQUESTS
    // Of those, sign-ups may take this many; sign-ins are hashed first and have the rest to themselves.
    std::size_t maxQueuedSignUps = 32;
    std::chrono::seconds sessionIdleLimit{30 * 24 * 3600};
    ThrottleOptions throttle;
    int signUpsPerAddress = 20; // within signUpWindow; 0 or less: no limit
    std::chrono::seconds signUpWindow{10 * 60};
    // A sign-up or sign-in refused as too many is answered after this long: a connection waits for
    // each answer, so one that retries at once cannot turn refusals into a flood of their own.
    std::chrono::milliseconds refusalWait{1000};
};

struct AuthOutcome {
    core::wire::SessionUser user;
    std::string token; // empty for resume
};

using AuthResult = std::variant<AuthOutcome, core::wire::Failure>;

using AuthCallback = std::function<void(AuthResult)>;

class Accounts {
public:
    // Takes over `store` and `signOuts`: sessions unused past the idle limit go at once. Throws
    // what the store throws when it cannot be used.
    Accounts(AccountsOptions options, std::unique_ptr<AccountStore> store,
             std::unique_ptr<SignOutBus> signOuts);
    ~Accounts();
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // Asynchronous: `done` runs once, on a worker thread of this object (never inside the call).
    void signUp(std::string email, std::string password, std::string clientAddress, AuthCallback done);
    void signIn(std::string email, std::string password, std::string clientAddress, AuthCallback done);

    // Quick and synchronous (a lookup by the token's hash; with `postgres`, one round trip): the
    // account of a live session, refreshing its last use.
    [[nodiscard]] AuthResult resume(const std::string& token);
    [[nodiscard]] std::variant<core::wire::SessionUser, core::wire::Failure>
    updateProfile(const std::string& uid, const core::wire::UpdateProfile& update);
    // Revokes the session; unknown tokens are ignored.
    void signOut(const std::string& token);

    // The same on the accounts' own thread, for callers that must not wait for the storage (the
    // network threads): `done` runs once, there. A profile update answers with the profile and
    // an empty token.
    void resume(std::string token, AuthCallback done);
    void updateProfile(std::string uid, core::wire::UpdateProfile update, AuthCallback done);
    void signOut(std::string token, std::function<void()> done);

    // The re-check of a session that a connection keeps using: after sessionCheckInterval(), `done`
    // gets the account while the session lives (its last use refreshed when `used` was set, which
    // this clears), or ERROR_USER_TOKEN_EXPIRED once it has expired or was revoked.
    void checkLater(std::string token, std::shared_ptr<std::atomic<bool>> used, AuthCallback done);
    [[nodiscard]] std::chrono::seconds sessionCheckInterval() const;

    // The present profile of a signed-in account, for the access rules: from memory, never the
    // storage, so nullopt for an account that has not signed in or resumed since start.
    [[nodiscard]] std::optional<core::wire::SessionUser> profile(const std::string& uid) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace lunvik::server
