// Where the accounts keep accounts, sessions and the sign-in and sign-up throttles: an SQLite file of
// one instance's own, or PostgreSQL shared by the instances of a cluster. Accounts calls the account
// and session functions one at a time; the throttles' are thread-safe, and never wait for those.
// Failures of the storage throw (core::Error "unavailable" and the like).
#pragma once

#include "core/protocol.h"
#include "server/accounts/sign_in_throttle.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lunvik::server {

struct StoredAccount {
    core::wire::SessionUser user;
    std::string passwordHash;
};

struct StoredSession {
    core::wire::SessionUser user;
    std::int64_t lastUsed = 0; // seconds since the epoch
};

struct NewAccount {
    std::string uid;
    std::string email;
    std::string emailKey; // the e-mail in lower case: unique
    std::string passwordHash;
};

// A field of a profile update: nullopt leaves it, an inner nullopt clears it.
using ProfileField = std::optional<std::optional<std::string>>;

class AccountStore {
public:
    virtual ~AccountStore() = default;

    // Whether other instances share it: then their writes are not seen in this one's memory.
    [[nodiscard]] virtual bool shared() const = 0;

    [[nodiscard]] virtual std::optional<StoredAccount> findByEmailKey(const std::string& emailKey) = 0;

    enum class Created { Ok, EmailTaken, UidTaken };
    // The account with its first session, both or neither. `tokenHash`: the SHA-256 of the token.
    [[nodiscard]] virtual Created createAccount(const NewAccount& account, const std::string& tokenHash,
                                                std::int64_t now) = 0;
    virtual void setPasswordHash(const std::string& uid, const std::string& hash) = 0;
    // The profile as stored after the update; nullopt when there is no such account.
    [[nodiscard]] virtual std::optional<core::wire::SessionUser>
    updateProfile(const std::string& uid, const ProfileField& displayName, const ProfileField& photoURL) = 0;

    virtual void createSession(const std::string& tokenHash, const std::string& uid, std::int64_t now) = 0;
    // The session with its account's profile; nullopt when either is gone.
    [[nodiscard]] virtual std::optional<StoredSession> findSession(const std::string& tokenHash) = 0;
    virtual void touchSession(const std::string& tokenHash, std::int64_t now) = 0;
    virtual void deleteSession(const std::string& tokenHash) = 0;
    virtual void deleteSessionsUsedBefore(std::int64_t cutoff) = 0;

    // A sign-in attempt admitted or refused, as Throttle::admit; an admitted one is finished with
    // its `attempt`, once.
    struct Admission {
        Throttle::Verdict verdict;
        std::int64_t attempt = 0;
    };
    [[nodiscard]] virtual Admission admitSignIn(const std::string& emailKey, const std::string& address) = 0;
    virtual void finishSignIn(std::int64_t attempt, const std::string& emailKey, const std::string& address,
                              Throttle::Outcome outcome) = 0;
    // Counts a sign-up attempt from `address` when it is admitted (see SignUpThrottle).
    [[nodiscard]] virtual bool admitSignUp(const std::string& address) = 0;
};

} // namespace lunvik::server
