#include "server/accounts.h"

#include "server/log.h"
#include "server/sqlite_options.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sodium.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lunvik::server {
namespace {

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
// last_used is rewritten at most this often, so a resume is normally a pure read.
constexpr std::int64_t lastUsedResolutionSeconds = 60;
constexpr std::int64_t sessionSweepIntervalSeconds = 60 * 60;
// Enough for any sane configuration; the limits themselves bound the per-key history further.
constexpr int maxFailuresKept = 1024;
constexpr std::size_t maxThrottleKeys = 100'000;
constexpr unsigned sweepEveryFailures = 1024;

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
Failure invalidCredential() {
    return {"ERROR_INVALID_CREDENTIAL",
            "The supplied auth credential is incorrect, malformed or has expired.",
            "INVALID_LOGIN_CREDENTIALS"};
}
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
Failure tokenExpired() {
    return {"ERROR_USER_TOKEN_EXPIRED",
            "The user's credential is no longer valid. The user must sign in again.", std::nullopt};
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
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos) {
        return false;
    }
    return true;
}

std::size_t codePoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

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

// ---- SQLite helpers ----

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("accounts: cannot prepare statement: ") +
                                     sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : _stmt(std::exchange(other._stmt, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept {
        std::swap(_stmt, other._stmt);
        return *this;
    }
    [[nodiscard]] sqlite3_stmt* get() const { return _stmt; }

private:
    sqlite3_stmt* _stmt = nullptr;
};

// One use of a cached statement: bindings and cursor are reset when it goes out of scope.
class Use {
public:
    explicit Use(const Statement& s) : _s(s.get()) {}
    ~Use() {
        sqlite3_reset(_s);
        sqlite3_clear_bindings(_s);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& text(int index, std::string_view value) {
        sqlite3_bind_text(_s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Use& optionalText(int index, const std::optional<std::string>& value) {
        if (value) {
            return text(index, *value);
        }
        sqlite3_bind_null(_s, index);
        return *this;
    }
    Use& blob(int index, const std::vector<unsigned char>& value) {
        sqlite3_bind_blob(_s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Use& integer(int index, std::int64_t value) {
        sqlite3_bind_int64(_s, index, value);
        return *this;
    }
    [[nodiscard]] int step() { return sqlite3_step(_s); }
    [[nodiscard]] std::string columnText(int column) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_s, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(_s, column))) : std::string();
    }
    [[nodiscard]] std::optional<std::string> columnOptionalText(int column) const {
        if (sqlite3_column_type(_s, column) == SQLITE_NULL) {
            return std::nullopt;
        }
        return columnText(column);
    }
    [[nodiscard]] std::int64_t columnInt(int column) const { return sqlite3_column_int64(_s, column); }

private:
    sqlite3_stmt* _s;
};

// ---- Sign-in throttling ----

class Throttle {
public:
    explicit Throttle(ThrottleOptions options) : _options(options) {}

    struct Verdict {
        bool refused = false;
        std::chrono::milliseconds delay{0};
    };

    // Admits an attempt or refuses it. An admitted attempt counts as in flight until finished(): the
    // guesses being checked count towards the limit, so that no more than it are ever checked, also
    // when many arrive at once.
    Verdict admit(const std::string& emailKey, const std::string& address, SteadyClock::time_point now) {
        std::lock_guard lock(_mutex);
        Verdict verdict;
        Entry& email = entryFor(_byEmail, emailKey, now);
        Entry& byAddress = entryFor(_byAddress, address, now);
        const int emailAttempts = static_cast<int>(email.failures.size()) + email.inFlight;
        const int addressAttempts = static_cast<int>(byAddress.failures.size()) + byAddress.inFlight;
        if (now < email.lockedUntil || now < byAddress.lockedUntil ||
            emailAttempts >= std::max(1, _options.refuseAfter) ||
            addressAttempts >= std::max(1, _options.refuseAfterPerAddress)) {
            verdict.refused = true;
            return verdict;
        }
        if (emailAttempts >= _options.slowAfter) {
            verdict.delay = delayFor(emailAttempts - _options.slowAfter);
        }
        ++email.inFlight;
        ++byAddress.inFlight;
        return verdict;
    }

    enum class Outcome { WrongGuess, SignedIn, NotChecked };

    // The end of an admitted attempt.
    void finished(const std::string& emailKey, const std::string& address, Outcome outcome,
                  SteadyClock::time_point now) {
        std::lock_guard lock(_mutex);
        Entry& email = entryFor(_byEmail, emailKey, now);
        Entry& byAddress = entryFor(_byAddress, address, now);
        email.inFlight = std::max(0, email.inFlight - 1);
        byAddress.inFlight = std::max(0, byAddress.inFlight - 1);
        if (outcome == Outcome::WrongGuess) {
            if (++_failuresSinceSweep >= sweepEveryFailures) {
                _failuresSinceSweep = 0;
                sweep(_byEmail, now);
                sweep(_byAddress, now);
            }
            // A lockout of the e-mail replaces the failures that caused it: once it ends, counting
            // starts afresh (else one wrong guess would lock the owner out again at once).
            record(_byEmail, emailKey, _options.refuseAfter, now, true);
            record(_byAddress, address, _options.refuseAfterPerAddress, now, false);
        } else if (outcome == Outcome::SignedIn) {
            email.failures.clear();
        }
    }

private:
    struct Entry {
        std::vector<SteadyClock::time_point> failures; // oldest first, all within the window; a few at most
        SteadyClock::time_point lockedUntil{};
        SteadyClock::time_point lastFailure{};
        int inFlight = 0; // admitted attempts not finished yet
    };
    using Table = std::unordered_map<std::string, Entry>;

    void prune(Entry& entry, SteadyClock::time_point now) const {
        auto live = std::find_if(entry.failures.begin(), entry.failures.end(),
                                 [&](auto t) { return now - t < _options.window; });
        entry.failures.erase(entry.failures.begin(), live);
    }

    [[nodiscard]] bool expired(Entry& entry, SteadyClock::time_point now) const {
        prune(entry, now);
        return entry.failures.empty() && now >= entry.lockedUntil && entry.inFlight == 0;
    }

    void sweep(Table& table, SteadyClock::time_point now) const {
        for (auto it = table.begin(); it != table.end();) {
            it = expired(it->second, now) ? table.erase(it) : std::next(it);
        }
    }

    // The entry of `key`, made when there is none (the table stays bounded).
    Entry& entryFor(Table& table, const std::string& key, SteadyClock::time_point now) {
        auto it = table.find(key);
        if (it == table.end()) {
            if (table.size() >= maxThrottleKeys) {
                sweep(table, now);
            }
            if (table.size() >= maxThrottleKeys) {
                // Still full: forget the key whose last failure is oldest.
                auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                    return a.second.lastFailure < b.second.lastFailure;
                });
                table.erase(oldest);
            }
            it = table.emplace(key, Entry{}).first;
        }
        prune(it->second, now);
        return it->second;
    }

    void record(Table& table, const std::string& key, int limit, SteadyClock::time_point now,
                bool clearOnLock) {
        Entry& entry = entryFor(table, key, now);
        entry.failures.push_back(now);
        entry.lastFailure = now;
        // Only the latest `limit` failures matter, for the lockout and for the delay before it.
        auto keep = static_cast<std::size_t>(std::clamp(limit, 1, maxFailuresKept));
        if (entry.failures.size() > keep) {
            entry.failures.erase(entry.failures.begin(),
                                 entry.failures.end() - static_cast<std::ptrdiff_t>(keep));
        }
        if (limit <= 0 || entry.failures.size() >= keep) {
            entry.lockedUntil = now + _options.lockout;
            if (clearOnLock) {
                entry.failures.clear();
            }
        }
    }

    [[nodiscard]] std::chrono::milliseconds delayFor(int steps) const {
        std::chrono::milliseconds delay{250};
        for (int i = 0; i < steps && delay < _options.maxDelay; ++i) {
            delay *= 2;
        }
        return std::min(delay, _options.maxDelay);
    }

    ThrottleOptions _options;
    std::mutex _mutex;
    Table _byEmail;
    Table _byAddress;
    unsigned _failuresSinceSweep = 0;
};

// An admitted sign-in attempt. Finished before its reply goes out, so that the caller's next attempt
// sees it counted; or when it goes, should its job never run (a full queue).
class SignInAttempt {
public:
    SignInAttempt(Throttle& throttle, std::string emailKey, std::string address)
        : _throttle(throttle), _emailKey(std::move(emailKey)), _address(std::move(address)) {}
    SignInAttempt(const SignInAttempt&) = delete;
    SignInAttempt& operator=(const SignInAttempt&) = delete;
    ~SignInAttempt() { finish(); }

    void finish() {
        if (!std::exchange(_finished, true)) {
            _throttle.finished(_emailKey, _address, outcome, SteadyClock::now());
        }
    }

    Throttle::Outcome outcome = Throttle::Outcome::NotChecked;

private:
    Throttle& _throttle;
    std::string _emailKey;
    std::string _address;
    bool _finished = false;
};

// ---- Reply thread: callbacks due now or later, in due order ----

class Replier {
public:
    Replier() : _thread([this] { run(); }) {}
    ~Replier() { stop(); }
    Replier(const Replier&) = delete;
    Replier& operator=(const Replier&) = delete;

    void post(SteadyClock::time_point due, std::function<void()> fn) {
        {
            std::lock_guard lock(_mutex);
            _queue.push_back({due, _nextSeq++, std::move(fn)});
            std::push_heap(_queue.begin(), _queue.end(), later);
        }
        _wake.notify_one();
    }

    // Runs whatever is still queued at once, then ends the thread.
    void stop() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_one();
        if (_thread.joinable()) {
            _thread.join();
        }
    }

private:
    struct Item {
        SteadyClock::time_point due;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    static bool later(const Item& a, const Item& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }

    void run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            if (_queue.empty()) {
                if (_stopping) {
                    return;
                }
                _wake.wait(lock);
                continue;
            }
            if (!_stopping && SteadyClock::now() < _queue.front().due) {
                _wake.wait_until(lock, _queue.front().due);
                continue;
            }
            std::pop_heap(_queue.begin(), _queue.end(), later);
            auto fn = std::move(_queue.back().fn);
            _queue.pop_back();
            lock.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                log::error(std::string("accounts: reply callback threw: ") + e.what());
            } catch (...) {
                log::error("accounts: reply callback threw");
            }
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::vector<Item> _queue; // a min-heap by (due, seq)
    std::uint64_t _nextSeq = 0;
    bool _stopping = false;
    std::thread _thread; // last: it starts in the constructor and uses the members above
};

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

struct Accounts::Impl {
    explicit Impl(AccountsOptions options);
    ~Impl();

    // ---- hashing pool ----
    struct Reply {
        AuthResult result;
        SteadyClock::time_point due; // the reply waits until then (throttled sign-ins)
    };
    struct Job {
        std::function<Reply()> work;
        AuthCallback done;
    };
    void submit(std::function<Reply()> work, AuthCallback done);
    void answerSoon(AuthCallback done, AuthResult result);
    void workerLoop();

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

    mutable std::mutex _dbMutex;
    sqlite3* _db = nullptr;
    Statement _begin, _commit, _rollback;
    Statement _findByEmailKey, _findByUid, _insertAccount, _updateProfile, _updateHash;
    Statement _insertSession, _findSession, _touchSession, _deleteSession, _deleteIdleSessions;
    std::int64_t _lastSessionSweep = 0;

    // Written only with _dbMutex held too, so it never goes back to an older row.
    mutable std::shared_mutex _cacheMutex;
    mutable std::unordered_map<std::string, SessionUser> _profiles;

    std::once_flag _dummyOnce;
    std::string _dummyHash;

    Throttle _throttle;
    Replier _replier;

    std::mutex _jobsMutex;
    std::condition_variable _jobsWake;
    std::deque<Job> _jobs;
    bool _stopping = false;
    std::vector<std::thread> _workers;
};

Accounts::Impl::Impl(AccountsOptions options)
    : _options(std::move(options)),
      _idleLimitSeconds(std::chrono::duration_cast<std::chrono::seconds>(_options.sessionIdleLimit).count()),
      _throttle(_options.throttle) {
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
    unsigned threads = std::max(1u, _options.hashThreads);
    _workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        _workers.emplace_back([this] { workerLoop(); });
    }
}

Accounts::Impl::~Impl() {
    {
        std::lock_guard lock(_jobsMutex);
        _stopping = true;
    }
    _jobsWake.notify_all();
    for (auto& t : _workers) {
        t.join();
    }
    _replier.stop();
    closeDatabase();
}

void Accounts::Impl::closeDatabase() {
    // The statements must be finalised before the connection closes.
    for (Statement* s : {&_begin, &_commit, &_rollback, &_findByEmailKey, &_findByUid, &_insertAccount,
                         &_updateProfile, &_updateHash, &_insertSession, &_findSession, &_touchSession,
                         &_deleteSession, &_deleteIdleSessions}) {
        *s = Statement();
    }
    sqlite3_close_v2(_db);
    _db = nullptr;
}

void Accounts::Impl::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(_db);
        sqlite3_free(error);
        throw std::runtime_error("accounts: " + message);
    }
}

void Accounts::Impl::open() {
    if (sqlite3_open_v2(_options.databaseFile.c_str(), &_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        throw std::runtime_error("accounts: cannot open " + _options.databaseFile.string() + ": " + message);
    }
    sqlite3_busy_timeout(_db, kSqliteBusyTimeoutMs);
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
        log::warn(std::string("accounts: could not delete idle sessions: ") + sqlite3_errmsg(_db));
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
    _replier.post(SteadyClock::now(), [done = std::move(done), result = std::move(result)]() mutable {
        deliver(done, std::move(result));
    });
}

void Accounts::Impl::submit(std::function<Reply()> work, AuthCallback done) {
    std::optional<Failure> refusal;
    {
        std::lock_guard lock(_jobsMutex);
        if (_stopping) {
            refusal = shuttingDown();
        } else if (_jobs.size() >= _options.maxQueuedHashes) {
            refusal = busy();
        } else {
            _jobs.push_back({std::move(work), std::move(done)});
        }
    }
    if (refusal) {
        answerSoon(std::move(done), *refusal);
        return;
    }
    _jobsWake.notify_one();
}

void Accounts::Impl::workerLoop() {
    for (;;) {
        Job job;
        bool cancelled = false;
        {
            std::unique_lock lock(_jobsMutex);
            _jobsWake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            if (_jobs.empty()) {
                return;
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
            cancelled = _stopping;
        }
        if (cancelled) {
            deliver(job.done, shuttingDown());
            continue;
        }
        Reply reply{internalError(), SteadyClock::now()};
        try {
            reply = job.work();
        } catch (const std::exception& e) {
            log::error(std::string("accounts: ") + e.what());
        }
        if (reply.due <= SteadyClock::now()) {
            deliver(job.done, std::move(reply.result));
        } else {
            _replier.post(reply.due,
                          [done = std::move(job.done), result = std::move(reply.result)]() mutable {
                              deliver(done, std::move(result));
                          });
        }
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
            log::error(std::string("accounts: sign-up lookup failed: ") + sqlite3_errmsg(_db));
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
            log::error(std::string("accounts: sign-up could not begin: ") + sqlite3_errmsg(_db));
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
        int extended = sqlite3_extended_errcode(_db);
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
        std::string message = sqlite3_errmsg(_db);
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
            log::error(std::string("accounts: sign-in lookup failed: ") + sqlite3_errmsg(_db));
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
                          sqlite3_errmsg(_db));
            }
        }
        if (!createSessionLocked(uid, token)) {
            log::error(std::string("accounts: could not store a session: ") + sqlite3_errmsg(_db));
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
    Impl* impl = _impl.get();
    _impl->submit([impl, email = std::move(email), password = std::move(password),
                   address = std::move(clientAddress)] { return impl->doSignUp(email, password, address); },
                  std::move(done));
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
        _impl->answerSoon(std::move(done), lockedOut());
        return;
    }
    Impl* impl = _impl.get();
    auto attempt = std::make_shared<SignInAttempt>(_impl->_throttle, asciiLower(email), clientAddress);
    _impl->submit(
        [impl, attempt, email = std::move(email), password = std::move(password),
         address = std::move(clientAddress), due = now + verdict.delay] {
            Impl::Reply reply = impl->doSignIn(email, password, address, due, *attempt);
            attempt->finish();
            return reply;
        },
        std::move(done));
}

AuthResult Accounts::resume(const std::string& token) {
    if (token.size() != tokenBytes * 2) {
        return tokenExpired();
    }
    auto hash = tokenHash(token);
    std::int64_t now = nowSeconds();
    std::lock_guard lock(_impl->_dbMutex);
    std::string uid;
    std::int64_t lastUsed = 0;
    {
        Use use(_impl->_findSession);
        int rc = use.blob(1, hash).step();
        if (rc == SQLITE_DONE) {
            return tokenExpired();
        }
        if (rc != SQLITE_ROW) {
            log::error(std::string("accounts: session lookup failed: ") + sqlite3_errmsg(_impl->_db));
            return storageUnavailable();
        }
        uid = use.columnText(0);
        lastUsed = use.columnInt(1);
    }
    if (now - lastUsed >= _impl->_idleLimitSeconds) {
        Use del(_impl->_deleteSession);
        (void)del.blob(1, hash).step();
        return tokenExpired();
    }
    if (now - lastUsed >= lastUsedResolutionSeconds) {
        Use touch(_impl->_touchSession);
        if (touch.blob(1, hash).integer(2, now).step() != SQLITE_DONE) {
            log::warn(std::string("accounts: could not refresh a session: ") + sqlite3_errmsg(_impl->_db));
        }
    }
    auto user = _impl->loadProfileLocked(uid);
    if (!user) {
        return tokenExpired();
    }
    return AuthOutcome{std::move(*user), std::string()};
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
        log::error(std::string("accounts: could not store a profile: ") + sqlite3_errmsg(_impl->_db));
        return storageUnavailable();
    }
    if (sqlite3_changes(_impl->_db) == 0) {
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
        log::error(std::string("accounts: could not delete a session: ") + sqlite3_errmsg(_impl->_db));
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

void Accounts::signOut(std::string token, std::function<void()> done) {
    _impl->_replier.post(SteadyClock::now(), [this, token = std::move(token), done = std::move(done)] {
        signOut(token);
        done();
    });
}

std::optional<SessionUser> Accounts::profile(const std::string& uid) const {
    {
        std::shared_lock lock(_impl->_cacheMutex);
        if (auto it = _impl->_profiles.find(uid); it != _impl->_profiles.end()) {
            return it->second;
        }
    }
    std::lock_guard lock(_impl->_dbMutex);
    return _impl->loadProfileLocked(uid);
}

} // namespace lunvik::server
