// The accounts of a cluster: PostgreSQL, shared by every instance, the throttles' counts too, so
// that a guesser gains nothing by spreading its guesses over the instances. Times of the throttles
// are the database server's, so that the instances' clocks need not agree on them.
#pragma once

#include "server/accounts/account_store.h"
#include "server/infra/postgresql.h"

#include <chrono>
#include <mutex>

namespace lunvik::server {

class PostgresAccountStore final : public AccountStore {
public:
    // Connects (twice: the throttles have a connection of their own) and makes the tables when
    // missing; throws core::Error("unavailable") when it cannot.
    PostgresAccountStore(const std::string& conninfo, const ThrottleOptions& throttle, int signUpsPerAddress,
                         std::chrono::seconds signUpWindow);

    [[nodiscard]] bool shared() const override { return true; }
    [[nodiscard]] std::optional<StoredAccount> findByEmailKey(const std::string& emailKey) override;
    [[nodiscard]] Created createAccount(const NewAccount& account, const std::string& tokenHash,
                                        std::int64_t now) override;
    void setPasswordHash(const std::string& uid, const std::string& hash) override;
    [[nodiscard]] std::optional<core::wire::SessionUser>
    updateProfile(const std::string& uid, const ProfileField& displayName, const ProfileField& photoURL) override;
    void createSession(const std::string& tokenHash, const std::string& uid, std::int64_t now) override;
    [[nodiscard]] std::optional<StoredSession> findSession(const std::string& tokenHash) override;
    void touchSession(const std::string& tokenHash, std::int64_t now) override;
    void deleteSession(const std::string& tokenHash) override;
    void deleteSessionsUsedBefore(std::int64_t cutoff) override;

    [[nodiscard]] Admission admitSignIn(const std::string& emailKey, const std::string& address) override;
    void finishSignIn(std::int64_t attempt, const std::string& emailKey, const std::string& address,
                      Throttle::Outcome outcome) override;
    [[nodiscard]] bool admitSignUp(const std::string& address) override;

private:
    // A statement on the accounts' connection; a read is tried once more when the connection was
    // found lost by it.
    postgresql::Rows run(const std::string& name, const std::vector<postgresql::Param>& params,
                         bool read = false);
    // `work` in one transaction on the throttles' connection, under its mutex.
    template <typename Work> auto limited(Work&& work);
    void sweepLimitsLocked();

    ThrottleOptions _throttle;
    int _signUpsPerAddress;
    std::chrono::seconds _signUpWindow;
    postgresql::Connection _db;
    std::mutex _limitsMutex;
    postgresql::Connection _limits;
    std::chrono::milliseconds _attemptLifetime;
    unsigned _finishedSinceSweep = 0;
};

} // namespace lunvik::server
