#include "server/accounts/accounts.h"

#include "server/accounts/account_rules.h"
#include "server/accounts/account_store.h"
#include "server/accounts/password_hash.h"
#include "server/accounts/sign_in_throttle.h"
#include "server/accounts/sign_out_bus.h"
#include "server/base/log.h"
#include "server/base/reply_thread.h"
#include "server/base/worker_pool.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <sodium.h>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lunvik::server {
namespace {

using namespace account_rules;
using core::wire::Failure;
using core::wire::SessionUser;
using SteadyClock = std::chrono::steady_clock;

constexpr unsigned long long hashOpsLimit = password_hash::kPasses;
constexpr std::size_t hashMemLimit = std::size_t{password_hash::kMemoryKiB} * 1024u;
// last_used is rewritten at most every hundredth of the idle limit, and at most hourly, so that
// resumes and the re-checks of open connections are nearly always pure reads; a session may end
// that much early.
constexpr std::int64_t maxLastUsedResolutionSeconds = 60 * 60;
// An open connection re-checks its session a few times within the idle limit, at most every minute.
constexpr std::int64_t maxSessionCheckSeconds = 60;
constexpr std::int64_t sessionSweepIntervalSeconds = 60 * 60;
// Sign-outs told by other instances are remembered this long at least (and this many at most), so
// that a connection whose check was on its way meanwhile still hears of it.
constexpr std::chrono::minutes rememberedSignOuts{10};
constexpr std::size_t maxRememberedSignOuts = 100'000;
std::optional<std::string> hashPassword(std::string_view password) {
    return password_hash::make(password);
}

bool verifyPassword(const std::string& hash, std::string_view password) {
    return password_hash::matches(hash, password);
}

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
    Impl(AccountsOptions options, std::unique_ptr<AccountStore> store, std::unique_ptr<SignOutBus> bus);
    ~Impl();

    // ---- hashing pool ----
    struct Reply {
        AuthResult result;
        SteadyClock::time_point due; // the reply waits until then (throttled sign-ins)
    };
    void submit(std::function<Reply()> work, AuthCallback done, WorkerPool::Lane lane);
    void answerSoon(AuthCallback done, AuthResult result);
    void answerRefused(AuthCallback done, AuthResult result);
    // `step` now when the store's throttles answer from memory; else on the accounts' thread, so
    // that the caller's thread never waits for the database.
    void admitting(std::function<void()> step);
    // The account of a live session; `touch` refreshes its last use.
    AuthResult checkSession(const std::string& token, bool touch);

    Reply doSignUp(const std::string& email, const std::string& password, const std::string& address);
    struct Attempt;
    Reply doSignIn(const std::string& email, const std::string& password, const std::string& address,
                   SteadyClock::time_point due, Attempt& attempt);
    void signIn(std::string email, std::string password, std::string address, AuthCallback done);

    // ---- storage; every function named ...Locked expects _dbMutex held ----
    void createSessionLocked(const std::string& uid, const std::string& hash);
    void cacheLocked(const SessionUser& user) const;
    void changedElsewhere(SessionUser user);

    // ---- sessions signed out on other instances ----
    struct Watch {
        std::string token;
        std::string hash;
        std::shared_ptr<std::atomic<bool>> used;
        AuthCallback done;
    };
    void checkLater(std::string token, std::shared_ptr<std::atomic<bool>> used, AuthCallback done);
    void runWatch(std::uint64_t id);
    void signedOutElsewhere(std::string hash);
    [[nodiscard]] bool knownSignedOut(const std::string& hash);

    const std::string& dummyHash();

    AccountsOptions _options;
    std::int64_t _idleLimitSeconds;
    std::int64_t _touchSeconds; // the resolution of last_used
    std::int64_t _checkSeconds;

    std::unique_ptr<AccountStore> _store;
    mutable std::mutex _dbMutex; // around the store's account and session calls
    std::int64_t _lastSessionSweep = 0;

    // Written only with _dbMutex held too, so it never goes back to an older row.
    mutable std::shared_mutex _cacheMutex;
    mutable std::unordered_map<std::string, SessionUser> _profiles;

    std::once_flag _dummyOnce;
    std::string _dummyHash;

    std::mutex _watchMutex;
    std::uint64_t _nextWatch = 0;
    std::unordered_map<std::uint64_t, Watch> _watches;
    std::unordered_multimap<std::string, std::uint64_t> _watchesByHash;
    std::unordered_set<std::string> _signedOut;                                  // token hashes
    std::deque<std::pair<SteadyClock::time_point, std::string>> _signedOutOrder; // oldest first

    ReplyThread _replier{"accounts"};
    std::unique_ptr<WorkerPool> _pool; // after the store: its jobs use it
    std::unique_ptr<SignOutBus> _bus;  // last: its messages go to the replier
};

// An admitted sign-in attempt. Finished before its reply goes out, so that the caller's next attempt
// sees it counted; or when it goes, should its job never run (a full queue).
struct Accounts::Impl::Attempt {
    Attempt(Impl& impl, std::int64_t id, std::string emailKey, std::string address)
        : impl(impl), id(id), emailKey(std::move(emailKey)), address(std::move(address)) {}
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() { finish(); }

    void finish() {
        if (std::exchange(finished, true)) {
            return;
        }
        try {
            impl._store->finishSignIn(id, emailKey, address, outcome);
        } catch (const std::exception& e) {
            log::error(std::string("accounts: a sign-in attempt could not be counted: ") + e.what());
        }
    }

    Impl& impl;
    std::int64_t id;
    std::string emailKey;
    std::string address;
    Throttle::Outcome outcome = Throttle::Outcome::NotChecked;
    bool finished = false;
};

Accounts::Impl::Impl(AccountsOptions options, std::unique_ptr<AccountStore> store,
                     std::unique_ptr<SignOutBus> bus)
    : _options(std::move(options)), _idleLimitSeconds(_options.sessionIdleLimit.count()),
      _touchSeconds(std::clamp<std::int64_t>(_idleLimitSeconds / 100, 1, maxLastUsedResolutionSeconds)),
      _checkSeconds(std::clamp<std::int64_t>(_idleLimitSeconds / 3, 1, maxSessionCheckSeconds)),
      _store(std::move(store)), _bus(std::move(bus)) {
    if (sodium_init() < 0) {
        throw std::runtime_error("accounts: libsodium failed to initialise");
    }
    try {
        const std::int64_t now = nowSeconds();
        _lastSessionSweep = now;
        _store->deleteSessionsUsedBefore(now - _idleLimitSeconds);
        _bus->listen([this](std::string hash) { signedOutElsewhere(std::move(hash)); });
        _bus->listenProfiles([this](SessionUser user) { changedElsewhere(std::move(user)); });
    } catch (...) {
        _bus->stop();
        _bus.reset();
        _store.reset();
        _replier.stop();
        throw;
    }
    // A hash keeps a CPU busy for tens of milliseconds: a commit's thread woken onto that CPU
    // must not wait for it.
    _pool = std::make_unique<WorkerPool>("accounts", _options.hashThreads, _options.maxQueuedHashes,
                                         _options.maxQueuedSignUps, WorkerPool::Priority::Background);
}

Accounts::Impl::~Impl() {
    _bus->stop(); // no sign-out from elsewhere arrives after this
    _bus.reset();
    _pool->stop();   // jobs still queued are answered as cancelled
    _replier.stop(); // sign-ins still waiting to be checked find the pool stopped, and say so
    _pool.reset();
    _store.reset();
}

// Only a profile this instance holds: one whose account has no session here has nothing to update.
void Accounts::Impl::changedElsewhere(SessionUser user) {
    std::unique_lock lock(_cacheMutex);
    if (auto it = _profiles.find(user.uid); it != _profiles.end()) {
        it->second = std::move(user);
    }
}

void Accounts::Impl::cacheLocked(const SessionUser& user) const {
    std::unique_lock lock(_cacheMutex);
    _profiles.insert_or_assign(user.uid, user);
}

void Accounts::Impl::createSessionLocked(const std::string& uid, const std::string& hash) {
    const std::int64_t now = nowSeconds();
    if (now - _lastSessionSweep >= sessionSweepIntervalSeconds) {
        _lastSessionSweep = now;
        try {
            _store->deleteSessionsUsedBefore(now - _idleLimitSeconds);
        } catch (const std::exception& e) {
            log::warn(std::string("accounts: could not delete idle sessions: ") + e.what());
        }
    }
    _store->createSession(hash, uid, now);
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

void Accounts::Impl::answerRefused(AuthCallback done, AuthResult result) {
    _replier.post(
        SteadyClock::now() + _options.refusalWait,
        [done = std::move(done), result = std::move(result)]() mutable { deliver(done, std::move(result)); });
}

void Accounts::Impl::admitting(std::function<void()> step) {
    if (_store->shared()) {
        _replier.post(SteadyClock::now(), std::move(step));
    } else {
        step();
    }
}

void Accounts::Impl::submit(std::function<Reply()> work, AuthCallback done, WorkerPool::Lane lane) {
    auto callback = std::make_shared<AuthCallback>(std::move(done));
    auto job = [this, work = std::move(work), callback] {
        Reply reply{internalError(), SteadyClock::now()};
        try {
            reply = work();
        } catch (const std::exception& e) {
            log::error(std::string("accounts: ") + e.what());
        }
        if (reply.due <= SteadyClock::now()) {
            deliver(*callback, std::move(reply.result));
        } else {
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
    try {
        std::lock_guard lock(_dbMutex);
        if (_store->findByEmailKey(key)) {
            return {emailInUse(), now};
        }
    } catch (const std::exception& e) {
        log::error(std::string("accounts: sign-up lookup failed: ") + e.what());
        return {storageUnavailable(), now};
    }
    auto hash = hashPassword(password);
    if (!hash) {
        log::warn("accounts: password hashing ran out of memory");
        return {busy(), now};
    }
    std::string token = newToken();
    const std::string sessionHash = tokenHash(token);

    std::lock_guard lock(_dbMutex);
    for (int attempt = 0; attempt < 3; ++attempt) {
        NewAccount account{newUid(), email, key, *hash};
        AccountStore::Created created;
        try {
            created = _store->createAccount(account, sessionHash, nowSeconds());
        } catch (const std::exception& e) {
            log::error(std::string("accounts: sign-up could not be stored: ") + e.what());
            return {storageUnavailable(), now};
        }
        switch (created) {
        case AccountStore::Created::Ok: {
            SessionUser user{account.uid, email, std::nullopt, std::nullopt};
            cacheLocked(user);
            log::info("account created uid=" + account.uid + " address=" + address);
            return {AuthOutcome{std::move(user), std::move(token)}, now};
        }
        case AccountStore::Created::EmailTaken:
            return {emailInUse(), now}; // lost a race with another sign-up of the same address
        case AccountStore::Created::UidTaken:
            continue; // draw again
        }
    }
    return {internalError(), now};
}

Accounts::Impl::Reply Accounts::Impl::doSignIn(const std::string& email, const std::string& password,
                                               const std::string& address, SteadyClock::time_point due,
                                               Attempt& attempt) {
    std::string key = asciiLower(email);
    std::optional<StoredAccount> account;
    try {
        std::lock_guard lock(_dbMutex);
        account = _store->findByEmailKey(key);
    } catch (const std::exception& e) {
        log::error(std::string("accounts: sign-in lookup failed: ") + e.what());
        return {storageUnavailable(), due};
    }
    bool match = false;
    if (password.size() <= maxPasswordBytes) {
        if (account) {
            match = verifyPassword(account->passwordHash, password);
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
    const std::string& uid = account->user.uid;
    std::optional<std::string> rehash;
    if (crypto_pwhash_str_needs_rehash(account->passwordHash.c_str(), hashOpsLimit, hashMemLimit) != 0) {
        rehash = hashPassword(password);
    }
    std::string token = newToken();
    {
        std::lock_guard lock(_dbMutex);
        if (rehash) {
            try {
                _store->setPasswordHash(uid, *rehash);
            } catch (const std::exception& e) {
                log::warn(std::string("accounts: could not store a new password hash: ") + e.what());
            }
        }
        try {
            createSessionLocked(uid, tokenHash(token));
        } catch (const std::exception& e) {
            log::error(std::string("accounts: could not store a session: ") + e.what());
            return {storageUnavailable(), due};
        }
        cacheLocked(account->user);
    }
    attempt.outcome = Throttle::Outcome::SignedIn;
    log::info("sign-in ok uid=" + uid + " address=" + address);
    return {AuthOutcome{std::move(account->user), std::move(token)}, due};
}

void Accounts::Impl::signIn(std::string email, std::string password, std::string address, AuthCallback done) {
    auto now = SteadyClock::now();
    std::string key = asciiLower(email);
    AccountStore::Admission admission;
    try {
        admission = _store->admitSignIn(key, address);
    } catch (const std::exception& e) {
        log::error(std::string("accounts: sign-in throttle unavailable: ") + e.what());
        answerSoon(std::move(done), storageUnavailable());
        return;
    }
    const Throttle::Verdict& verdict = admission.verdict;
    if (verdict.refused) {
        log::info("sign-in refused (too many failures) address=" + address);
        answerRefused(std::move(done), lockedOut());
        return;
    }
    if (verdict.busy) {
        log::info("sign-in refused (too many at once) address=" + address);
        answerRefused(std::move(done), busy());
        return;
    }
    Impl* impl = this;
    auto attempt = std::make_shared<Attempt>(*this, admission.attempt, std::move(key), address);
    std::function<Reply()> work = [impl, attempt, email = std::move(email), password = std::move(password),
                                   address = std::move(address), due = now + verdict.delay] {
        Reply reply = impl->doSignIn(email, password, address, due, *attempt);
        attempt->finish();
        return reply;
    };
    if (verdict.wait.count() <= 0) {
        submit(std::move(work), std::move(done), WorkerPool::Lane::First);
        return;
    }
    // The wait holds no worker: the attempt joins the queue when it is over, and counts as in
    // flight until then.
    _replier.post(now + verdict.wait, [impl, work = std::move(work), done = std::move(done)]() mutable {
        impl->submit(std::move(work), std::move(done), WorkerPool::Lane::First);
    });
}

AuthResult Accounts::Impl::checkSession(const std::string& token, bool touch) {
    if (token.size() != tokenBytes * 2) {
        return tokenExpired();
    }
    const std::string hash = tokenHash(token);
    if (knownSignedOut(hash)) {
        return tokenExpired();
    }
    std::int64_t now = nowSeconds();
    std::lock_guard lock(_dbMutex);
    std::optional<StoredSession> session;
    try {
        session = _store->findSession(hash);
    } catch (const std::exception& e) {
        log::error(std::string("accounts: session lookup failed: ") + e.what());
        return storageUnavailable();
    }
    if (!session) {
        return tokenExpired();
    }
    if (now - session->lastUsed >= _idleLimitSeconds) {
        try {
            _store->deleteSession(hash);
        } catch (const std::exception& e) {
            log::warn(std::string("accounts: could not delete an expired session: ") + e.what());
        }
        return tokenExpired();
    }
    if (touch && now - session->lastUsed >= _touchSeconds) {
        try {
            _store->touchSession(hash, now);
        } catch (const std::exception& e) {
            log::warn(std::string("accounts: could not refresh a session: ") + e.what());
        }
    }
    cacheLocked(session->user);
    return AuthOutcome{std::move(session->user), std::string()};
}

// ---- sessions signed out elsewhere ----

void Accounts::Impl::checkLater(std::string token, std::shared_ptr<std::atomic<bool>> used,
                                AuthCallback done) {
    const auto now = SteadyClock::now();
    std::string hash = token.size() == tokenBytes * 2 ? tokenHash(token) : std::string();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(_watchMutex);
        if (!hash.empty() && _signedOut.count(hash) == 0) {
            id = ++_nextWatch;
            _watchesByHash.emplace(hash, id);
            _watches.emplace(id, Watch{std::move(token), std::move(hash), std::move(used), std::move(done)});
        }
    }
    if (id == 0) {
        // Malformed, or signed out elsewhere already: no need to wait for the re-check.
        auto answer = [done = std::move(done)]() mutable { deliver(done, tokenExpired()); };
        _replier.post(hash.empty() ? now + std::chrono::seconds(_checkSeconds) : now, std::move(answer));
        return;
    }
    _replier.post(now + std::chrono::seconds(_checkSeconds), [this, id] { runWatch(id); });
}

void Accounts::Impl::runWatch(std::uint64_t id) {
    Watch watch;
    {
        std::lock_guard lock(_watchMutex);
        auto it = _watches.find(id);
        if (it == _watches.end()) {
            return; // answered already: signed out elsewhere
        }
        watch = std::move(it->second);
        _watches.erase(it);
        auto [first, last] = _watchesByHash.equal_range(watch.hash);
        for (auto w = first; w != last; ++w) {
            if (w->second == id) {
                _watchesByHash.erase(w);
                break;
            }
        }
    }
    deliver(watch.done, checkSession(watch.token, watch.used->exchange(false)));
}

void Accounts::Impl::signedOutElsewhere(std::string hash) {
    const auto now = SteadyClock::now();
    std::vector<Watch> ended;
    {
        std::lock_guard lock(_watchMutex);
        while (!_signedOutOrder.empty() && (_signedOutOrder.size() >= maxRememberedSignOuts ||
                                            now - _signedOutOrder.front().first >= rememberedSignOuts)) {
            _signedOut.erase(_signedOutOrder.front().second);
            _signedOutOrder.pop_front();
        }
        if (_signedOut.insert(hash).second) {
            _signedOutOrder.emplace_back(now, hash);
        }
        auto [first, last] = _watchesByHash.equal_range(hash);
        for (auto w = first; w != last; ++w) {
            if (auto it = _watches.find(w->second); it != _watches.end()) {
                ended.push_back(std::move(it->second));
                _watches.erase(it);
            }
        }
        _watchesByHash.erase(hash);
    }
    for (Watch& watch : ended) {
        auto answer = [done = std::move(watch.done)]() mutable { deliver(done, tokenExpired()); };
        _replier.post(now, std::move(answer));
    }
}

bool Accounts::Impl::knownSignedOut(const std::string& hash) {
    std::lock_guard lock(_watchMutex);
    return _signedOut.count(hash) != 0;
}

// ---- Accounts ----

Accounts::Accounts(AccountsOptions options, std::unique_ptr<AccountStore> store,
                   std::unique_ptr<SignOutBus> signOuts)
    : _impl(std::make_unique<Impl>(std::move(options), std::move(store), std::move(signOuts))) {}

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
    impl->admitting([impl, email = std::move(email), password = std::move(password),
                     address = std::move(clientAddress), done = std::move(done)]() mutable {
        bool admitted = false;
        try {
            admitted = impl->_store->admitSignUp(address);
        } catch (const std::exception& e) {
            log::error(std::string("accounts: sign-up throttle unavailable: ") + e.what());
            impl->answerSoon(std::move(done), storageUnavailable());
            return;
        }
        if (!admitted) {
            log::info("sign-up refused (too many from this address) address=" + address);
            impl->answerRefused(std::move(done), tooManySignUps());
            return;
        }
        impl->submit([impl, email = std::move(email), password = std::move(password),
                      address = std::move(address)] { return impl->doSignUp(email, password, address); },
                     std::move(done), WorkerPool::Lane::Second);
    });
}

void Accounts::signIn(std::string email, std::string password, std::string clientAddress, AuthCallback done) {
    if (!isValidEmail(email)) {
        _impl->answerSoon(std::move(done), invalidEmail());
        return;
    }
    Impl* impl = _impl.get();
    impl->admitting([impl, email = std::move(email), password = std::move(password),
                     address = std::move(clientAddress), done = std::move(done)]() mutable {
        impl->signIn(std::move(email), std::move(password), std::move(address), std::move(done));
    });
}

AuthResult Accounts::resume(const std::string& token) {
    return _impl->checkSession(token, true);
}

std::variant<SessionUser, Failure> Accounts::updateProfile(const std::string& uid,
                                                           const core::wire::UpdateProfile& update) {
    if (std::optional<Failure> refused = checkProfileUpdate(update)) {
        return std::move(*refused);
    }
    std::lock_guard lock(_impl->_dbMutex);
    std::optional<SessionUser> user;
    try {
        user = _impl->_store->updateProfile(uid, update.displayName, update.photoURL);
    } catch (const std::exception& e) {
        log::error(std::string("accounts: could not store a profile: ") + e.what());
        return storageUnavailable();
    }
    if (!user) {
        return userNotFound();
    }
    _impl->cacheLocked(*user);
    _impl->_bus->publishProfile(*user);
    return *user;
}

void Accounts::signOut(const std::string& token) {
    if (token.size() != tokenBytes * 2) {
        return;
    }
    const std::string hash = tokenHash(token);
    {
        std::lock_guard lock(_impl->_dbMutex);
        try {
            _impl->_store->deleteSession(hash);
        } catch (const std::exception& e) {
            log::error(std::string("accounts: could not delete a session: ") + e.what());
            return;
        }
    }
    // After the deletion, so that an instance told of it cannot find the session still there.
    _impl->_bus->publish(hash);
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

void Accounts::checkLater(std::string token, std::shared_ptr<std::atomic<bool>> used, AuthCallback done) {
    _impl->checkLater(std::move(token), std::move(used), std::move(done));
}

std::chrono::seconds Accounts::sessionCheckInterval() const {
    return std::chrono::seconds(_impl->_checkSeconds);
}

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
