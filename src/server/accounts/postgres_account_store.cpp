#include "server/accounts/postgres_account_store.h"

#include "core/error.h"

#include <algorithm>

namespace lunvik::server {
namespace {

using postgresql::Param;
using postgresql::Rows;
using Kind = postgresql::Param::Kind;

// Held while the tables are made, so that instances starting together do not race on them.
constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7419002)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7419002)";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    uid text PRIMARY KEY,
    email text NOT NULL,
    email_key text NOT NULL UNIQUE,
    password_hash text NOT NULL,
    display_name text,
    photo_url text,
    created_at bigint NOT NULL);
CREATE TABLE IF NOT EXISTS account_sessions (
    token_hash bytea PRIMARY KEY,
    uid text NOT NULL,
    created_at bigint NOT NULL,
    last_used bigint NOT NULL);
CREATE INDEX IF NOT EXISTS account_sessions_by_uid ON account_sessions (uid);
CREATE INDEX IF NOT EXISTS account_sessions_by_last_used ON account_sessions (last_used);
CREATE TABLE IF NOT EXISTS signin_failures (email_key text NOT NULL, at timestamptz NOT NULL);
CREATE INDEX IF NOT EXISTS signin_failures_by_key ON signin_failures (email_key, at);
CREATE INDEX IF NOT EXISTS signin_failures_by_time ON signin_failures (at);
CREATE TABLE IF NOT EXISTS signin_address_failures (address text NOT NULL, at timestamptz NOT NULL);
CREATE INDEX IF NOT EXISTS signin_address_failures_by_key ON signin_address_failures (address, at);
CREATE INDEX IF NOT EXISTS signin_address_failures_by_time ON signin_address_failures (at);
CREATE TABLE IF NOT EXISTS signin_lockouts (email_key text PRIMARY KEY, until timestamptz NOT NULL);
CREATE TABLE IF NOT EXISTS signin_attempts (
    id bigserial PRIMARY KEY,
    email_key text NOT NULL,
    address text NOT NULL,
    started timestamptz NOT NULL);
CREATE INDEX IF NOT EXISTS signin_attempts_by_email ON signin_attempts (email_key);
CREATE INDEX IF NOT EXISTS signin_attempts_by_address ON signin_attempts (address);
CREATE TABLE IF NOT EXISTS signup_attempts (address text NOT NULL, at timestamptz NOT NULL);
CREATE INDEX IF NOT EXISTS signup_attempts_by_address ON signup_attempts (address, at);
CREATE INDEX IF NOT EXISTS signup_attempts_by_time ON signup_attempts (at);
)sql";

// The attempts of one e-mail, of one address and the sign-ups of one address take turns across the
// instances on these locks, taken in this order.
constexpr std::int64_t kEmailLock = 7419011;
constexpr std::int64_t kAddressLock = 7419012;
constexpr std::int64_t kSignUpLock = 7419013;

// Beyond these the counts change no verdict (the waits are at their bound, the e-mail locked out).
constexpr std::int64_t kMaxCounted = 1024;
// An attempt still unfinished this long after its waits belongs to an instance that went away.
constexpr std::chrono::milliseconds kAttemptChecked = std::chrono::minutes(5);
constexpr unsigned kSweepEveryFinished = 1024;

// "older than $n milliseconds ago", of the database server's clock.
std::string ago(int n) {
    return "clock_timestamp() - $" + std::to_string(n) + "::float8 * interval '1 millisecond'";
}

std::int64_t millis(std::chrono::milliseconds d) {
    return std::max<std::int64_t>(0, d.count());
}

std::optional<std::string> optionalText(const Rows& rows, int row, int column) {
    if (rows.null(row, column)) {
        return std::nullopt;
    }
    return std::string(rows.text(row, column));
}

Param optional(const std::optional<std::string>& value) {
    return value ? Param::of(*value) : Param::null();
}

} // namespace

PostgresAccountStore::PostgresAccountStore(const std::string& conninfo, const ThrottleOptions& throttle,
                                           int signUpsPerAddress, std::chrono::seconds signUpWindow)
    : _throttle(throttle), _signUpsPerAddress(signUpsPerAddress), _signUpWindow(signUpWindow), _db(conninfo),
      _limits(conninfo), _attemptLifetime(kAttemptChecked + throttle.addressMaxDelay + throttle.maxDelay) {
    _db.exec(kSchemaLock);
    try {
        _db.exec(kSchema);
    } catch (...) {
        (void)_db.exec(kSchemaUnlock);
        throw;
    }
    _db.exec(kSchemaUnlock);

    _db.prepare("find_email",
                "SELECT uid, password_hash, email, display_name, photo_url FROM accounts WHERE email_key = $1",
                {Kind::Text});
    _db.prepare("email_taken", "SELECT 1 FROM accounts WHERE email_key = $1", {Kind::Text});
    // The account and its first session in one statement: both or neither.
    _db.prepare("create_account",
                "WITH a AS (INSERT INTO accounts (uid, email, email_key, password_hash, created_at)"
                " VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING RETURNING uid)"
                " INSERT INTO account_sessions (token_hash, uid, created_at, last_used)"
                " SELECT $6, uid, $5, $5 FROM a",
                {Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Int, Kind::Bytes});
    _db.prepare("set_hash", "UPDATE accounts SET password_hash = $2 WHERE uid = $1", {Kind::Text, Kind::Text});
    _db.prepare("profile", "SELECT email, display_name, photo_url FROM accounts WHERE uid = $1", {Kind::Text});
    // One statement, so that updates of different fields on different instances both stay.
    _db.prepare("update_profile",
                "UPDATE accounts SET display_name = CASE WHEN $2 = 1 THEN $3 ELSE display_name END,"
                " photo_url = CASE WHEN $4 = 1 THEN $5 ELSE photo_url END"
                " WHERE uid = $1 RETURNING email, display_name, photo_url",
                {Kind::Text, Kind::Int, Kind::Text, Kind::Int, Kind::Text});
    _db.prepare("create_session",
                "INSERT INTO account_sessions (token_hash, uid, created_at, last_used) VALUES ($1, $2, $3, $3)",
                {Kind::Bytes, Kind::Text, Kind::Int});
    _db.prepare("find_session",
                "SELECT s.uid, s.last_used, a.email, a.display_name, a.photo_url"
                " FROM account_sessions AS s JOIN accounts AS a ON a.uid = s.uid WHERE s.token_hash = $1",
                {Kind::Bytes});
    _db.prepare("touch_session", "UPDATE account_sessions SET last_used = GREATEST(last_used, $2) WHERE token_hash = $1",
                {Kind::Bytes, Kind::Int});
    _db.prepare("delete_session", "DELETE FROM account_sessions WHERE token_hash = $1", {Kind::Bytes});
    _db.prepare("delete_idle", "DELETE FROM account_sessions WHERE last_used <= $1", {Kind::Int});

    _limits.prepare("lock_email", "SELECT pg_advisory_xact_lock(" + std::to_string(kEmailLock) + ", hashtext($1))",
                    {Kind::Text});
    _limits.prepare("lock_address",
                    "SELECT pg_advisory_xact_lock(" + std::to_string(kAddressLock) + ", hashtext($1))", {Kind::Text});
    _limits.prepare("lock_signup", "SELECT pg_advisory_xact_lock(" + std::to_string(kSignUpLock) + ", hashtext($1))",
                    {Kind::Text});
    const std::string limit = " LIMIT " + std::to_string(kMaxCounted);
    // $1 e-mail, $2 address, $3 e-mail window, $4 address window, $5 attempt lifetime (milliseconds)
    _limits.prepare("signin_counts",
                    "SELECT (SELECT count(*) FROM (SELECT 1 FROM signin_failures WHERE email_key = $1 AND at > " +
                        ago(3) + limit + ") AS f),"
                        " (SELECT count(*) FROM signin_attempts WHERE email_key = $1 AND started > " + ago(5) + "),"
                        " EXISTS (SELECT 1 FROM signin_lockouts WHERE email_key = $1 AND until > clock_timestamp()),"
                        " (SELECT count(*) FROM (SELECT 1 FROM signin_address_failures WHERE address = $2 AND at > " +
                        ago(4) + limit + ") AS g),"
                        " (SELECT count(*) FROM signin_attempts WHERE address = $2 AND started > " + ago(5) + ")",
                    {Kind::Text, Kind::Text, Kind::Int, Kind::Int, Kind::Int});
    _limits.prepare("signin_start",
                    "INSERT INTO signin_attempts (email_key, address, started) VALUES ($1, $2, clock_timestamp())"
                    " RETURNING id",
                    {Kind::Text, Kind::Text});
    _limits.prepare("signin_end", "DELETE FROM signin_attempts WHERE id = $1", {Kind::Int});
    _limits.prepare("email_failure", "INSERT INTO signin_failures (email_key, at) VALUES ($1, clock_timestamp())",
                    {Kind::Text});
    _limits.prepare("address_failure",
                    "INSERT INTO signin_address_failures (address, at) VALUES ($1, clock_timestamp())", {Kind::Text});
    _limits.prepare("email_failures",
                    "SELECT count(*) FROM (SELECT 1 FROM signin_failures WHERE email_key = $1 AND at > " + ago(2) +
                        limit + ") AS f",
                    {Kind::Text, Kind::Int});
    _limits.prepare("prune_email", "DELETE FROM signin_failures WHERE email_key = $1 AND at <= " + ago(2),
                    {Kind::Text, Kind::Int});
    _limits.prepare("prune_address", "DELETE FROM signin_address_failures WHERE address = $1 AND at <= " + ago(2),
                    {Kind::Text, Kind::Int});
    _limits.prepare("clear_email", "DELETE FROM signin_failures WHERE email_key = $1", {Kind::Text});
    _limits.prepare("lock_out",
                    "INSERT INTO signin_lockouts (email_key, until)"
                    " VALUES ($1, clock_timestamp() + $2::float8 * interval '1 millisecond')"
                    " ON CONFLICT (email_key) DO UPDATE SET until = excluded.until",
                    {Kind::Text, Kind::Int});
    _limits.prepare("signups",
                    "SELECT count(*) FROM (SELECT 1 FROM signup_attempts WHERE address = $1 AND at > " + ago(2) +
                        " LIMIT $3) AS s",
                    {Kind::Text, Kind::Int, Kind::Int});
    _limits.prepare("signup", "INSERT INTO signup_attempts (address, at) VALUES ($1, clock_timestamp())",
                    {Kind::Text});
    _limits.prepare("prune_signups", "DELETE FROM signup_attempts WHERE address = $1 AND at <= " + ago(2),
                    {Kind::Text, Kind::Int});
    _limits.prepare("sweep_email", "DELETE FROM signin_failures WHERE at <= " + ago(1), {Kind::Int});
    _limits.prepare("sweep_address", "DELETE FROM signin_address_failures WHERE at <= " + ago(1), {Kind::Int});
    _limits.prepare("sweep_lockouts", "DELETE FROM signin_lockouts WHERE until <= clock_timestamp()", {});
    _limits.prepare("sweep_attempts", "DELETE FROM signin_attempts WHERE started <= " + ago(1), {Kind::Int});
    _limits.prepare("sweep_signups", "DELETE FROM signup_attempts WHERE at <= " + ago(1), {Kind::Int});
    std::lock_guard lock(_limitsMutex);
    sweepLimitsLocked();
}

Rows PostgresAccountStore::run(const std::string& name, const std::vector<Param>& params, bool read) {
    _db.reconnectIfLost();
    try {
        return _db.run(name, params);
    } catch (const core::Error&) {
        // A connection learns that its server went away only when it next asks something.
        if (!read || _db.connected()) {
            throw;
        }
    }
    _db.reconnectIfLost();
    return _db.run(name, params);
}

std::optional<StoredAccount> PostgresAccountStore::findByEmailKey(const std::string& emailKey) {
    const Rows rows = run("find_email", {Param::of(emailKey)}, true);
    if (rows.size() == 0) {
        return std::nullopt;
    }
    return StoredAccount{{std::string(rows.text(0, 0)), std::string(rows.text(0, 2)), optionalText(rows, 0, 3),
                          optionalText(rows, 0, 4)},
                         std::string(rows.text(0, 1))};
}

AccountStore::Created PostgresAccountStore::createAccount(const NewAccount& account, const std::string& tokenHash,
                                                          std::int64_t now) {
    const Rows rows = run("create_account", {Param::of(account.uid), Param::of(account.email),
                                             Param::of(account.emailKey), Param::of(account.passwordHash),
                                             Param::of(now), Param::bytes(tokenHash)});
    if (rows.changed() == 1) {
        return Created::Ok;
    }
    return run("email_taken", {Param::of(account.emailKey)}, true).size() > 0 ? Created::EmailTaken
                                                                             : Created::UidTaken;
}

void PostgresAccountStore::setPasswordHash(const std::string& uid, const std::string& hash) {
    (void)run("set_hash", {Param::of(uid), Param::of(hash)});
}

std::optional<core::wire::SessionUser> PostgresAccountStore::updateProfile(const std::string& uid,
                                                                           const ProfileField& displayName,
                                                                           const ProfileField& photoURL) {
    const std::optional<std::string> noValue;
    const Rows rows =
        !displayName && !photoURL
            ? run("profile", {Param::of(uid)}, true)
            : run("update_profile", {Param::of(uid), Param::of(std::int64_t{displayName ? 1 : 0}),
                                     optional(displayName ? *displayName : noValue),
                                     Param::of(std::int64_t{photoURL ? 1 : 0}),
                                     optional(photoURL ? *photoURL : noValue)});
    if (rows.size() == 0) {
        return std::nullopt;
    }
    return core::wire::SessionUser{uid, std::string(rows.text(0, 0)), optionalText(rows, 0, 1),
                                   optionalText(rows, 0, 2)};
}

void PostgresAccountStore::createSession(const std::string& tokenHash, const std::string& uid, std::int64_t now) {
    (void)run("create_session", {Param::bytes(tokenHash), Param::of(uid), Param::of(now)});
}

std::optional<StoredSession> PostgresAccountStore::findSession(const std::string& tokenHash) {
    const Rows rows = run("find_session", {Param::bytes(tokenHash)}, true);
    if (rows.size() == 0) {
        return std::nullopt;
    }
    return StoredSession{{std::string(rows.text(0, 0)), std::string(rows.text(0, 2)), optionalText(rows, 0, 3),
                          optionalText(rows, 0, 4)},
                         rows.integer(0, 1)};
}

void PostgresAccountStore::touchSession(const std::string& tokenHash, std::int64_t now) {
    (void)run("touch_session", {Param::bytes(tokenHash), Param::of(now)});
}

void PostgresAccountStore::deleteSession(const std::string& tokenHash) {
    (void)run("delete_session", {Param::bytes(tokenHash)});
}

void PostgresAccountStore::deleteSessionsUsedBefore(std::int64_t cutoff) {
    (void)run("delete_idle", {Param::of(cutoff)});
}

template <typename Work> auto PostgresAccountStore::limited(Work&& work) {
    std::lock_guard lock(_limitsMutex);
    _limits.begin();
    try {
        auto result = work();
        _limits.exec("COMMIT");
        return result;
    } catch (...) {
        if (_limits.connected() && _limits.inTransaction()) {
            try {
                _limits.exec("ROLLBACK");
            } catch (const core::Error&) {
                // The connection is lost: so is the transaction.
            }
        }
        throw;
    }
}

AccountStore::Admission PostgresAccountStore::admitSignIn(const std::string& emailKey, const std::string& address) {
    auto admit = [&] {
        (void)_limits.run("lock_email", {Param::of(emailKey)});
        (void)_limits.run("lock_address", {Param::of(address)});
        const Rows counts = _limits.run(
            "signin_counts", {Param::of(emailKey), Param::of(address), Param::of(millis(_throttle.window)),
                              Param::of(millis(_throttle.addressWindow)), Param::of(millis(_attemptLifetime))});
        Admission admission;
        admission.verdict = Throttle::judge(
            _throttle, {static_cast<int>(counts.integer(0, 0)), static_cast<int>(counts.integer(0, 1)),
                        counts.text(0, 2) == "t", static_cast<int>(counts.integer(0, 3)),
                        static_cast<int>(counts.integer(0, 4))});
        if (!admission.verdict.refused && !admission.verdict.busy) {
            admission.attempt = _limits.run("signin_start", {Param::of(emailKey), Param::of(address)}).integer(0, 0);
        }
        return admission;
    };
    return limited(admit);
}

void PostgresAccountStore::finishSignIn(std::int64_t attempt, const std::string& emailKey,
                                        const std::string& address, Throttle::Outcome outcome) {
    auto finish = [&] {
        (void)_limits.run("lock_email", {Param::of(emailKey)});
        (void)_limits.run("lock_address", {Param::of(address)});
        (void)_limits.run("signin_end", {Param::of(attempt)});
        if (outcome == Throttle::Outcome::WrongGuess) {
            const Param window = Param::of(millis(_throttle.window));
            (void)_limits.run("prune_email", {Param::of(emailKey), window});
            (void)_limits.run("prune_address", {Param::of(address), Param::of(millis(_throttle.addressWindow))});
            (void)_limits.run("email_failure", {Param::of(emailKey)});
            (void)_limits.run("address_failure", {Param::of(address)});
            const auto failures = _limits.run("email_failures", {Param::of(emailKey), window}).integer(0, 0);
            if (Throttle::locksOut(_throttle, static_cast<int>(failures))) {
                (void)_limits.run("lock_out", {Param::of(emailKey), Param::of(millis(_throttle.lockout))});
                // Once the lockout ends, counting starts afresh.
                (void)_limits.run("clear_email", {Param::of(emailKey)});
            }
            if (++_finishedSinceSweep >= kSweepEveryFinished) {
                _finishedSinceSweep = 0;
                sweepLimitsLocked();
            }
        } else if (outcome == Throttle::Outcome::SignedIn) {
            // Only the e-mail's count: one account of a guesser's own must not clear its address.
            (void)_limits.run("clear_email", {Param::of(emailKey)});
        }
        return true;
    };
    (void)limited(finish);
}

bool PostgresAccountStore::admitSignUp(const std::string& address) {
    if (_signUpsPerAddress <= 0) {
        return true;
    }
    auto admit = [&] {
        const Param window = Param::of(millis(_signUpWindow));
        (void)_limits.run("lock_signup", {Param::of(address)});
        (void)_limits.run("prune_signups", {Param::of(address), window});
        const auto count =
            _limits.run("signups", {Param::of(address), window, Param::of(std::int64_t{_signUpsPerAddress})})
                .integer(0, 0);
        if (count >= _signUpsPerAddress) {
            return false;
        }
        (void)_limits.run("signup", {Param::of(address)});
        return true;
    };
    return limited(admit);
}

// What no window holds any more, of keys not seen since.
void PostgresAccountStore::sweepLimitsLocked() {
    _limits.reconnectIfLost();
    (void)_limits.run("sweep_email", {Param::of(millis(_throttle.window))});
    (void)_limits.run("sweep_address", {Param::of(millis(_throttle.addressWindow))});
    (void)_limits.run("sweep_lockouts", {});
    (void)_limits.run("sweep_attempts", {Param::of(millis(_attemptLifetime))});
    (void)_limits.run("sweep_signups", {Param::of(millis(_signUpWindow))});
}

} // namespace lunvik::server
