#include "server/accounts.h"

#include "server/log.h"
#include "server/reply_thread.h"
#include "server/sign_in_throttle.h"
#include "server/sqlite.h"
#include "server/worker_pool.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <sodium.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lunvik::server {
namespace {

using sqlite::Statement;
using sqlite::Use;

using core::wire::Failure;
using core::wire::SessionUser;
using SteadyClock = std::chrono::steady_clock;

constexpr int schemaVersion = 1;
constexpr std::size_t maxEmailBytes = 254;
constexpr std::size_t minPasswordChars = 6;
constexpr std::size_t maxPasswordBytes = 4096;
constexpr std::size_t maxProfileFieldBytes = 4096;
constexpr std::size_t uidLength = 28;
constexpr std::size_t tokenBytes = 32;
constexpr unsigned long long hashOpsLimit = 2;
constexpr std::size_t hashMemLimit = 19u * 1024u * 1024u;
// last_used is rewritten at most every hundredth of the idle limit, and at most hourly, so that
// resumes and the re-checks of open connections are nearly always pure reads; a session may end
// that much early.
constexpr std::int64_t maxLastUsedResolutionSeconds = 60 * 60;
// An open connection re-checks its session a few times within the idle limit, at most every minute.
constexpr std::int64_t maxSessionCheckSeconds = 60;
constexpr std::int64_t sessionSweepIntervalSeconds = 60 * 60;
Failure invalidEmail() {
    return {"ERROR_INVALID_EMAIL", "The email address is badly formatted.", std::nullopt};
}
Failure weakPassword() {
    return {"ERROR_WEAK_PASSWORD", "Password should be at least 6 characters", std::nullopt};
}
Failure passwordTooLong() {
    return {"ERROR_INVALID_PASSWORD", "The password is too long.", std::nullopt};
}
Failure emailInUse() {
    return {"ERROR_EMAIL_ALREADY_IN_USE", "The email address is already in use by another account.",
            std::nullopt};
}
// Used for an unknown e-mail and for a wrong password alike, so the answer does not tell which it
// was.
Failure invalidCredential() {
    return {"ERROR_INVALID_CREDENTIAL",
            "The supplied auth credential is incorrect, malformed or has expired.",
            "INVALID_LOGIN_CREDENTIALS"};
}
// Covers a full queue, too many sign-ins at once, and a sign-up whose hashing ran out of memory.
Failure busy() {
    return {"ERROR_TOO_MANY_REQUESTS", "The server is busy. Try again later.", std::nullopt};
}
Failure lockedOut() {
    return {
        "ERROR_TOO_MANY_REQUESTS",
        "Access to this account has been temporarily disabled due to many failed login attempts. Try again "
        "later.",
        std::nullopt};
}
Failure tooManySignUps() {
    return {"ERROR_TOO_MANY_REQUESTS",
            "Too many accounts have been created from this address. Try again later.", std::nullopt};
}
Failure userNotFound() {
    return {"ERROR_USER_NOT_FOUND", "There is no user record corresponding to this identifier.",
            std::nullopt};
}
Failure storageUnavailable() {
    return {"unavailable", "The account store is unavailable. Try again later.", std::nullopt};
}
Failure shuttingDown() {
    return {"unavailable", "The server is shutting down.", std::nullopt};
}
Failure internalError() {
    return {"internal", "An internal error occurred.", std::nullopt};
}

// Wall-clock time, because the values are stored and compared after a restart or by another
// instance, where a steady clock's readings mean nothing.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isValidEmail(std::string_view email) {
    if (email.empty() || email.size() > maxEmailBytes) {
        return false;
    }
    for (char c : email) {
        // Where plain char is signed, the bytes of non-ASCII letters are negative and would be
        // taken for control characters.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return false;
        }
    }
    auto at = email.find('@');
    if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    std::string_view domain = email.substr(at + 1);
    // The search for a dot comes first: for "a@" the domain is empty, and front() or back() on an
    // empty view is undefined.
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos) {
        return false;
    }
    return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "ığüşöç" has 12 bytes and
// counts as 6, enough for a password.
std::size_t codePoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// randombytes_uniform draws each letter with equal chance, which a plain remainder by 62 would
// not. Uniqueness is not checked here; createAccount reports a uid that is taken.
std::string newUid() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string uid(uidLength, '\0');
    for (char& c : uid) {
        c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    }
    return uid;
}

std::string newToken() {
    unsigned char bytes[tokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    // One more than the digits, for the terminating zero that sodium_bin2hex writes; the returned
    // string leaves it out.
    char hex[tokenBytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(hex, tokenBytes * 2);
}

std::vector<unsigned char> tokenHash(std::string_view token) {
    std::vector<unsigned char> out(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return out;
}

std::optional<std::string> hashPassword(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), hashOpsLimit, hashMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::nullopt; // out of memory
    }
    return std::string(out);
}

bool verifyPassword(const std::string& hash, std::string_view password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// An exception from the caller's callback ends here in the log, so that it does not unwind into
// the job or the replier's task that made the call.
void deliver(const AuthCallback& done, AuthResult result) {
    try {
        done(std::move(result));
    } catch (const std::exception& e) {
        log::error(std::string("accounts: callback threw: ") + e.what());
    } catch (...) {
        log::error("accounts: callback threw");
    }
}

} // namespace

// The one answer for a token that is malformed, unknown, idle too long or signed out. A failing
// store gets storageUnavailable() instead, so that callers can tell a session that has ended from
// one that could not be looked up.
Failure tokenExpired() {
    return {"ERROR_USER_TOKEN_EXPIRED",
            "The user's credential is no longer valid. The user must sign in again.", std::nullopt};
}

struct Accounts::Impl {
    explicit Impl(AccountsOptions options);
    ~Impl();

    // ---- hashing pool ----
    struct Reply {
        AuthResult result;
        SteadyClock::time_point due; // the reply waits until then (throttled sign-ins)
    };
    void submit(std::function<Reply()> work, AuthCallback done, WorkerPool::Lane lane);
    void answerSoon(AuthCallback done, AuthResult result);
    void answerRefused(AuthCallback done, AuthResult result);
    // The account of a live session; `touch` refreshes its last use.
    AuthResult checkSession(const std::string& token, bool touch);

    Reply doSignUp(const std::string& email, const std::string& password, const std::string& address);
    Reply doSignIn(const std::string& email, const std::string& password, const std::string& address,
                   SteadyClock::time_point due, SignInAttempt& attempt);

    // ---- storage; every function named ...Locked expects _dbMutex held ----
    void open();
    void closeDatabase();
    void exec(const char* sql);
    [[nodiscard]] std::optional<SessionUser> loadProfileLocked(const std::string& uid) const;
    [[nodiscard]] bool createSessionLocked(const std::string& uid, const std::string& token);
    void sweepSessionsLocked(std::int64_t now);
    void cacheLocked(const SessionUser& user) const;

    const std::string& dummyHash();

    AccountsOptions _options;
    std::int64_t _idleLimitSeconds;
    // This and the next are derived from the idle limit in the constructor.
    std::int64_t _touchSeconds; // the resolution of last_used
    std::int64_t _checkSeconds;

    mutable std::mutex _dbMutex;
    sqlite::Database _db;
    Statement _begin, _commit, _rollback;
    Statement _findByEmailKey, _findByUid, _insertAccount, _updateProfile, _updateHash;
    Statement _insertSession, _findSession, _touchSession, _deleteSession, _deleteIdleSessions;
    std::int64_t _lastSessionSweep = 0;

    // Written only with _dbMutex held too, so it never goes back to an older row.
    mutable std::shared_mutex _cacheMutex;
    mutable std::unordered_map<std::string, SessionUser> _profiles;

    // The dummy hash is made at the first sign-in that needs it, not at start-up.
    std::once_flag _dummyOnce;
    std::string _dummyHash;

    Throttle _throttle;
    SignUpThrottle _signUps;
    ReplyThread _replier{"accounts"};
    std::unique_ptr<WorkerPool> _pool; // after open(): its jobs use the storage
};

Accounts::Impl::Impl(AccountsOptions options)
    : _options(std::move(options)), _idleLimitSeconds(_options.sessionIdleLimit.count()),
      _touchSeconds(std::clamp<std::int64_t>(_idleLimitSeconds / 100, 1, maxLastUsedResolutionSeconds)),
      _checkSeconds(std::clamp<std::int64_t>(_idleLimitSeconds / 3, 1, maxSessionCheckSeconds)),
      _throttle(_options.throttle), _signUps(_options.signUpsPerAddress, _options.signUpWindow) {
    if (sodium_init() < 0) {
        throw std::runtime_error("accounts: libsodium failed to initialise");
    }
    try {
        open();
    } catch (...) {
        closeDatabase();
        _replier.stop();
        throw;
    }
    _pool = std::make_unique<WorkerPool>("accounts", _options.hashThreads, _options.maxQueuedHashes,
                                         _options.maxQueuedSignUps);
}

Accounts::Impl::~Impl() {
    _pool->stop();   // jobs still queued are answered as cancelled
    _replier.stop(); // sign-ins still waiting to be checked find the pool stopped, and say so
    _pool.reset();
    closeDatabase();
}

void Accounts::Impl::closeDatabase() {
    // The statements must be finalised before the connection closes.
    for (Statement* s : {&_begin, &_commit, &_rollback, &_findByEmailKey, &_findByUid, &_insertAccount,
                         &_updateProfile, &_updateHash, &_insertSession, &_findSession, &_touchSession,
                         &_deleteSession, &_deleteIdleSessions}) {
        *s = Statement();
    }
    _db.close();
}

void Accounts::Impl::exec(const char* sql) {
    _db.exec(sql, "accounts");
}

void Accounts::Impl::open() {
    _db = sqlite::Database(_options.databaseFile);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");

    int version = 0;
    {
        Statement s(_db, "PRAGMA user_version");
        Use use(s);
        if (use.step() == SQLITE_ROW) {
            version = static_cast<int>(use.columnInt(0));
        }
    }
    if (version > schemaVersion) {
        throw std::runtime_error("accounts: " + _options.databaseFile.string() +
                                 " was written by a newer version (schema " + std::to_string(version) + ")");
    }
    if (version < schemaVersion) {
        exec("BEGIN IMMEDIATE");
        exec("CREATE TABLE IF NOT EXISTS accounts ("
             " uid TEXT PRIMARY KEY,"
             " email TEXT NOT NULL,"
             " email_key TEXT NOT NULL UNIQUE,"
             " password_hash TEXT NOT NULL,"
             " display_name TEXT NULL,"
             " photo_url TEXT NULL,"
             " created_at INTEGER NOT NULL)");
        exec("CREATE TABLE IF NOT EXISTS sessions ("
             " token_hash BLOB PRIMARY KEY,"
             " uid TEXT NOT NULL,"
             " created_at INTEGER NOT NULL,"
             " last_used INTEGER NOT NULL)");
        exec("CREATE INDEX IF NOT EXISTS sessions_by_uid ON sessions(uid)");
        exec("PRAGMA user_version=1");
        exec("COMMIT");
    }

    _begin = Statement(_db, "BEGIN IMMEDIATE");
    _commit = Statement(_db, "COMMIT");
    _rollback = Statement(_db, "ROLLBACK");
    _findByEmailKey = Statement(_db, "SELECT uid, password_hash FROM accounts WHERE email_key = ?1");
    _findByUid = Statement(_db, "SELECT email, display_name, photo_url FROM accounts WHERE uid = ?1");
    _insertAccount = Statement(_db, "INSERT INTO accounts (uid, email, email_key, password_hash, created_at)"
                                    " VALUES (?1, ?2, ?3, ?4, ?5)");
    _updateProfile = Statement(_db, "UPDATE accounts SET display_name = ?2, photo_url = ?3 WHERE uid = ?1");
    _updateHash = Statement(_db, "UPDATE accounts SET password_hash = ?2 WHERE uid = ?1");
    _insertSession = Statement(_db, "INSERT INTO sessions (token_hash, uid, created_at, last_used)"
                                    " VALUES (?1, ?2, ?3, ?3)");
    _findSession = Statement(_db, "SELECT uid, last_used FROM sessions WHERE token_hash = ?1");
    _touchSession = Statement(_db, "UPDATE sessions SET last_used = ?2 WHERE token_hash = ?1");
    _deleteSession = Statement(_db, "DELETE FROM sessions WHERE token_hash = ?1");
    _deleteIdleSessions = Statement(_db, "DELETE FROM sessions WHERE last_used <= ?1");

    sweepSessionsLocked(nowSeconds());
}

void Accounts::Impl::sweepSessionsLocked(std::int64_t now) {
    _lastSessionSweep = now;
    Use use(_deleteIdleSessions);
    if (use.integer(1, now - _idleLimitSeconds).step() != SQLITE_DONE) {
        log::warn(std::string("accounts: could not delete idle sessions: ") + _db.errorMessage());
    }
}

std::optional<SessionUser> Accounts::Impl::loadProfileLocked(const std::string& uid) const {
    {
        std::shared_lock lock(_cacheMutex);
        if (auto it = _profiles.find(uid); it != _profiles.end()) {
            return it->second;
        }
    }
    Use use(_findByUid);
    if (use.text(1, uid).step() != SQLITE_ROW) {
        return std::nullopt;
    }
    SessionUser user{uid, use.columnText(0), use.columnOptionalText(1), use.columnOptionalText(2)};
    cacheLocked(user);
    return user;
}

// The caller holds _dbMutex. Readers in profile() take only _cacheMutex, so they do not wait while
// the store is at work.
void Accounts::Impl::cacheLocked(const SessionUser& user) const {
    std::unique_lock lock(_cacheMutex);
    _profiles.insert_or_assign(user.uid, user);
}

bool Accounts::Impl::createSessionLocked(const std::string& uid, const std::string& token) {
    std::int64_t now = nowSeconds();
    if (now - _lastSessionSweep >= sessionSweepIntervalSeconds) {
        sweepSessionsLocked(now);
    }
    Use use(_insertSession);
    return use.blob(1, tokenHash(token)).text(2, uid).integer(3, now).step() == SQLITE_DONE;
}

// The hash of 16 random bytes that are not kept. call_once lets one thread make it while others
// that need it wait.
const std::string& Accounts::Impl::dummyHash() {
    std::call_once(_dummyOnce, [this] {
        unsigned char secret[16];
        randombytes_buf(secret, sizeof secret);
        _dummyHash = hashPassword(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret))
                         .value_or(std::string());
    });
    return _dummyHash;
}

// ---- the hashing pool ----

void Accounts::Impl::answerSoon(AuthCallback done, AuthResult result) {
    // Posted even though the answer is known already, so that the callback does not run inside the
    // caller's own call, where the caller may hold locks.
    _replier.post(SteadyClock::now(), [done = std::move(done), result = std::move(result)]() mutable {
        deliver(done, std::move(result));
    });
}

// Holds a refusal back for refusalWait, so that retrying at once gains nothing. The wait sits in
// the replier's queue and takes up no worker.
void Accounts::Impl::answerRefused(AuthCallback done, AuthResult result) {
    _replier.post(
        SteadyClock::now() + _options.refusalWait,
        [done = std::move(done), result = std::move(result)]() mutable { deliver(done, std::move(result)); });
}

// Runs `work` on the pool and sends its reply no earlier than its due time. One of four paths
// answers: the job, its cancellation, or one of the two refusals at the end.
void Accounts::Impl::submit(std::function<Reply()> work, AuthCallback done, WorkerPool::Lane lane) {
    // Shared, because the job and the cancellation both need the callback, and it must still be at
    // hand here when the pool takes neither.
    auto callback = std::make_shared<AuthCallback>(std::move(done));
    auto job = [this, work = std::move(work), callback] {
        // This answer stands when `work` throws, so the caller still hears something.
        Reply reply{internalError(), SteadyClock::now()};
        try {
            reply = work();
        } catch (const std::exception& e) {
            log::error(std::string("accounts: ") + e.what());
        }
        if (reply.due <= SteadyClock::now()) {
            deliver(*callback, std::move(reply.result));
        } else {
            // The rest of the wait is left to the replier, and the worker is free for the next
            // job.
            _replier.post(reply.due, [callback, result = std::move(reply.result)]() mutable {
                deliver(*callback, std::move(result));
            });
        }
    };
    auto cancelled = [callback] { deliver(*callback, shuttingDown()); };
    switch (_pool->submit(std::move(job), std::move(cancelled), lane)) {
    case WorkerPool::Admission::Queued:
        return;
    case WorkerPool::Admission::Full:
        answerRefused(std::move(*callback), busy());
        return;
    case WorkerPool::Admission::Stopping:
        answerSoon(std::move(*callback), shuttingDown());
        return;
    }
}

Accounts::Impl::Reply Accounts::Impl::doSignUp(const std::string& email, const std::string& password,
                                               const std::string& address) {
    auto now = SteadyClock::now();
    std::string key = asciiLower(email);
    {
        std::lock_guard lock(_dbMutex);
        Use use(_findByEmailKey);
        int rc = use.text(1, key).step();
        if (rc == SQLITE_ROW) {
            return {emailInUse(), now};
        }
        if (rc != SQLITE_DONE) {
            log::error(std::string("accounts: sign-up lookup failed: ") + _db.errorMessage());
            return {storageUnavailable(), now};
        }
    }
    auto hash = hashPassword(password);
    if (!hash) {
        log::warn("accounts: password hashing ran out of memory");
        return {busy(), now};
    }
    std::string token = newToken();

    std::lock_guard lock(_dbMutex);
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string uid = newUid();
        if (Use b(_begin); b.step() != SQLITE_DONE) {
            log::error(std::string("accounts: sign-up could not begin: ") + _db.errorMessage());
            return {storageUnavailable(), now};
        }
        int rc;
        {
            Use insert(_insertAccount);
            rc = insert.text(1, uid)
                     .text(2, email)
                     .text(3, key)
                     .text(4, *hash)
                     .integer(5, nowSeconds())
                     .step();
        }
        int extended = _db.extendedErrorCode();
        bool ok = rc == SQLITE_DONE && createSessionLocked(uid, token);
        if (ok) {
            Use c(_commit);
            ok = c.step() == SQLITE_DONE;
        }
        if (ok) {
            SessionUser user{uid, email, std::nullopt, std::nullopt};
            cacheLocked(user);
            log::info("account created uid=" + uid + " address=" + address);
            return {AuthOutcome{std::move(user), std::move(token)}, now};
        }
        std::string message = _db.errorMessage();
        {
            Use r(_rollback);
            (void)r.step();
        }
        if (rc == SQLITE_CONSTRAINT && extended == SQLITE_CONSTRAINT_UNIQUE) {
            return {emailInUse(), now}; // lost a race with another sign-up of the same address
        }
        if (rc == SQLITE_CONSTRAINT && extended == SQLITE_CONSTRAINT_PRIMARYKEY) {
            continue; // uid collision: draw again
        }
        log::error("accounts: sign-up could not be stored: " + message);
        return {storageUnavailable(), now};
    }
    return {internalError(), now};
}

Accounts::Impl::Reply Accounts::Impl::doSignIn(const std::string& email, const std::string& password,
                                               const std::string& address, SteadyClock::time_point due,
                                               SignInAttempt& attempt) {
    std::string key = asciiLower(email);
    std::optional<std::pair<std::string, std::string>> account; // uid, hash
    {
        std::lock_guard lock(_dbMutex);
        Use use(_findByEmailKey);
        int rc = use.text(1, key).step();
        if (rc == SQLITE_ROW) {
            account.emplace(use.columnText(0), use.columnText(1));
        } else if (rc != SQLITE_DONE) {
            log::error(std::string("accounts: sign-in lookup failed: ") + _db.errorMessage());
            return {storageUnavailable(), due};
        }
    }
    bool match = false;
    if (password.size() <= maxPasswordBytes) {
        if (account) {
            match = verifyPassword(account->second, password);
        } else {
            // Spend the same effort as for a real account, so timing does not reveal which e-mails exist.
            (void)verifyPassword(dummyHash(), password);
        }
    }
    if (!match) {
        attempt.outcome = Throttle::Outcome::WrongGuess;
        log::info("sign-in failed address=" + address);
        return {invalidCredential(), due};
    }
    const std::string& uid = account->first;
    std::optional<std::string> rehash;
    if (crypto_pwhash_str_needs_rehash(account->second.c_str(), hashOpsLimit, hashMemLimit) != 0) {
        rehash = hashPassword(password);
    }
    std::string token = newToken();
    std::optional<SessionUser> user;
    {
        std::lock_guard lock(_dbMutex);
        if (rehash) {
            Use use(_updateHash);
            if (use.text(1, uid).text(2, *rehash).step() != SQLITE_DONE) {
                log::warn(std::string("accounts: could not store a new password hash: ") +
                          _db.errorMessage());
            }
        }
        if (!createSessionLocked(uid, token)) {
            log::error(std::string("accounts: could not store a session: ") + _db.errorMessage());
            return {storageUnavailable(), due};
        }
        user = loadProfileLocked(uid);
    }
    if (!user) {
        return {invalidCredential(), due}; // the account went away meanwhile
    }
    attempt.outcome = Throttle::Outcome::SignedIn;
    log::info("sign-in ok uid=" + uid + " address=" + address);
    return {AuthOutcome{std::move(*user), std::move(token)}, due};
}

// ---- Accounts ----

Accounts::Accounts(AccountsOptions options) : _impl(std::make_unique<Impl>(std::move(options))) {}

Accounts::~Accounts() = default;

void Accounts::signUp(std::string email, std::string password, std::string clientAddress, AuthCallback done) {
    if (!isValidEmail(email)) {
        _impl->answerSoon(std::move(done), invalidEmail());
        return;
    }
    if (codePoints(password) < minPasswordChars) {
        _impl->answerSoon(std::move(done), weakPassword());
        return;
    }
    if (password.size() > maxPasswordBytes) {
        _impl->answerSoon(std::move(done), passwordTooLong());
        return;
    }
    if (!_impl->_signUps.admit(clientAddress, SteadyClock::now())) {
        log::info("sign-up refused (too many from this address) address=" + clientAddress);
        _impl->answerRefused(std::move(done), tooManySignUps());
        return;
    }
    Impl* impl = _impl.get();
    _impl->submit([impl, email = std::move(email), password = std::move(password),
                   address = std::move(clientAddress)] { return impl->doSignUp(email, password, address); },
                  std::move(done), WorkerPool::Lane::Second);
}

void Accounts::signIn(std::string email, std::string password, std::string clientAddress, AuthCallback done) {
    if (!isValidEmail(email)) {
        _impl->answerSoon(std::move(done), invalidEmail());
        return;
    }
    auto now = SteadyClock::now();
    auto verdict = _impl->_throttle.admit(asciiLower(email), clientAddress, now);
    if (verdict.refused) {
        log::info("sign-in refused (too many failures) address=" + clientAddress);
        _impl->answerRefused(std::move(done), lockedOut());
        return;
    }
    if (verdict.busy) {
        log::info("sign-in refused (too many at once) address=" + clientAddress);
        _impl->answerRefused(std::move(done), busy());
        return;
    }
    Impl* impl = _impl.get();
    auto attempt = std::make_shared<SignInAttempt>(_impl->_throttle, asciiLower(email), clientAddress);
    std::function<Impl::Reply()> work = [impl, attempt, email = std::move(email),
                                         password = std::move(password), address = std::move(clientAddress),
                                         due = now + verdict.delay] {
        Impl::Reply reply = impl->doSignIn(email, password, address, due, *attempt);
        attempt->finish();
        return reply;
    };
    if (verdict.wait.count() <= 0) {
        _impl->submit(std::move(work), std::move(done), WorkerPool::Lane::First);
        return;
    }
    // The wait holds no worker: the attempt joins the queue when it is over, and counts as in
    // flight until then.
    _impl->_replier.post(now + verdict.wait,
                         [impl, work = std::move(work), done = std::move(done)]() mutable {
                             impl->submit(std::move(work), std::move(done), WorkerPool::Lane::First);
                         });
}

AuthResult Accounts::Impl::checkSession(const std::string& token, bool touch) {
    if (token.size() != tokenBytes * 2) {
        return tokenExpired();
    }
    auto hash = tokenHash(token);
    std::int64_t now = nowSeconds();
    std::lock_guard lock(_dbMutex);
    std::string uid;
    std::int64_t lastUsed = 0;
    {
        Use use(_findSession);
        int rc = use.blob(1, hash).step();
        if (rc == SQLITE_DONE) {
            return tokenExpired();
        }
        if (rc != SQLITE_ROW) {
            log::error(std::string("accounts: session lookup failed: ") + _db.errorMessage());
            return storageUnavailable();
        }
        uid = use.columnText(0);
        lastUsed = use.columnInt(1);
    }
    if (now - lastUsed >= _idleLimitSeconds) {
        Use del(_deleteSession);
        (void)del.blob(1, hash).step();
        return tokenExpired();
    }
    if (touch && now - lastUsed >= _touchSeconds) {
        Use refresh(_touchSession);
        if (refresh.blob(1, hash).integer(2, now).step() != SQLITE_DONE) {
            log::warn(std::string("accounts: could not refresh a session: ") + _db.errorMessage());
        }
    }
    auto user = loadProfileLocked(uid);
    if (!user) {
        return tokenExpired();
    }
    return AuthOutcome{std::move(*user), std::string()};
}

// Blocks on the store and counts as a use of the session. The overload with a callback runs this
// on the replier instead.
AuthResult Accounts::resume(const std::string& token) {
    return _impl->checkSession(token, true);
}

std::variant<SessionUser, Failure> Accounts::updateProfile(const std::string& uid,
                                                           const core::wire::UpdateProfile& update) {
    auto tooLong = [](const std::optional<std::optional<std::string>>& field) {
        return field && *field && (*field)->size() > maxProfileFieldBytes;
    };
    if (tooLong(update.displayName)) {
        return Failure{"invalid-argument", "The display name is longer than 4096 bytes.", std::nullopt};
    }
    if (tooLong(update.photoURL)) {
        return Failure{"invalid-argument", "The photo URL is longer than 4096 bytes.", std::nullopt};
    }
    std::lock_guard lock(_impl->_dbMutex);
    auto user = _impl->loadProfileLocked(uid);
    if (!user) {
        return userNotFound();
    }
    if (!update.displayName && !update.photoURL) {
        return *user;
    }
    if (update.displayName) {
        user->displayName = *update.displayName;
    }
    if (update.photoURL) {
        user->photoURL = *update.photoURL;
    }
    Use use(_impl->_updateProfile);
    if (use.text(1, uid).optionalText(2, user->displayName).optionalText(3, user->photoURL).step() !=
        SQLITE_DONE) {
        log::error(std::string("accounts: could not store a profile: ") + _impl->_db.errorMessage());
        return storageUnavailable();
    }
    if (_impl->_db.changes() == 0) {
        return userNotFound();
    }
    _impl->cacheLocked(*user);
    return *user;
}

void Accounts::signOut(const std::string& token) {
    if (token.size() != tokenBytes * 2) {
        return;
    }
    auto hash = tokenHash(token);
    std::lock_guard lock(_impl->_dbMutex);
    Use use(_impl->_deleteSession);
    if (use.blob(1, hash).step() != SQLITE_DONE) {
        log::error(std::string("accounts: could not delete a session: ") + _impl->_db.errorMessage());
    }
}

void Accounts::resume(std::string token, AuthCallback done) {
    _impl->_replier.post(SteadyClock::now(), [this, token = std::move(token), done = std::move(done)] {
        deliver(done, resume(token));
    });
}

void Accounts::updateProfile(std::string uid, core::wire::UpdateProfile update, AuthCallback done) {
    _impl->_replier.post(SteadyClock::now(),
                         [this, uid = std::move(uid), update = std::move(update), done = std::move(done)] {
                             auto result = updateProfile(uid, update);
                             if (auto* user = std::get_if<SessionUser>(&result)) {
                                 deliver(done, AuthOutcome{std::move(*user), std::string()});
                             } else {
                                 deliver(done, std::get<Failure>(std::move(result)));
                             }
                         });
}

// `done` gets no result: it also runs when the token was malformed or the deletion failed.
void Accounts::signOut(std::string token, std::function<void()> done) {
    _impl->_replier.post(SteadyClock::now(), [this, token = std::move(token), done = std::move(done)] {
        signOut(token);
        done();
    });
}

void Accounts::checkLater(std::string token, std::shared_ptr<std::atomic<bool>> used, AuthCallback done) {
    Impl* impl = _impl.get();
    _impl->_replier.post(SteadyClock::now() + sessionCheckInterval(),
                         [impl, token = std::move(token), used = std::move(used), done = std::move(done)] {
                             deliver(done, impl->checkSession(token, used->exchange(false)));
                         });
}

std::chrono::seconds Accounts::sessionCheckInterval() const {
    return std::chrono::seconds(_impl->_checkSeconds);
}

// Returns a copy, so the caller holds nothing that a later update could change. An account not
// seen since the start gives nullopt, even if the store has it.
std::optional<SessionUser> Accounts::profile(const std::string& uid) const {
    // Memory only: this runs on network threads. Every signed-in account's profile is here, put
    // there by its sign-up, sign-in or resume.
    std::shared_lock lock(_impl->_cacheMutex);
    if (auto it = _impl->_profiles.find(uid); it != _impl->_profiles.end()) {
        return it->second;
    }
    return std::nullopt;
}

} // namespace lunvik::server
