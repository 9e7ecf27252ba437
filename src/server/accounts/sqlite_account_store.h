// The accounts of a single instance: their own SQLite file (schema 1), and the throttles in memory.
#pragma once

#include "server/accounts/account_store.h"
#include "server/infra/sqlite.h"

#include <filesystem>

namespace lunvik::server {

class SqliteAccountStore final : public AccountStore {
public:
    // Opens or makes the file; throws when it cannot, or when a newer version wrote it.
    SqliteAccountStore(const std::filesystem::path& file, const ThrottleOptions& throttle, int signUpsPerAddress,
                       std::chrono::seconds signUpWindow);
    ~SqliteAccountStore() override;

    [[nodiscard]] bool shared() const override { return false; }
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
    [[noreturn]] void fail(const std::string& what) const;
    void close();

    std::filesystem::path _file;
    sqlite::Database _db;
    sqlite::Statement _begin, _commit, _rollback;
    sqlite::Statement _findByEmailKey, _findByUid, _insertAccount, _updateProfile, _updateHash;
    sqlite::Statement _insertSession, _findSession, _touchSession, _deleteSession, _deleteIdleSessions;
    Throttle _throttle;
    SignUpThrottle _signUps;
};

} // namespace lunvik::server
