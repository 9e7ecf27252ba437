#include "core/codec.h"
#include "core/view.h"
#include "server/accounts/accounts.h"
#include "server/accounts/sign_in_throttle.h"
#include "server/documents/store/store.h"
#include "server/infra/postgresql.h"
#include "server/net/client_address.h"
#include "server/session/session_registry.h"
#include "server/temp_dir.h"
#include "server/wired.h"
#include "support/nats_server.h"
#include "support/postgres_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <random>
#include <sched.h>
#include <sodium.h>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace lunvik::server {
namespace {

using core::wire::Failure;
using core::wire::SessionUser;
using core::wire::UpdateProfile;
using namespace std::chrono_literals;

constexpr const char* password = "correct horse";

// Everything in the database folder (main file, WAL and shared memory), as one byte string.
std::string allBytes(const std::filesystem::path& dir) {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

struct Reply {
    AuthResult result;
    std::thread::id thread;
};

// Starts an asynchronous call and hands back a future of its one answer.
template <typename Start> std::future<Reply> start(Start&& call) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    call([promise](AuthResult r) { promise->set_value({std::move(r), std::this_thread::get_id()}); });
    return future;
}

enum class Engine { SQLite, PostgreSQL };

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::SQLite ? "SQLite" : "PostgreSQL";
}

std::string sha256(const std::string& text) {
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    return out;
}

// The calls of the tests, each waiting for its one answer.
class AccountCalls {
protected:
    static std::future<Reply> startSignUp(Accounts& a, const std::string& email, const std::string& pw,
                                   const std::string& address = "10.0.0.1") {
        return start([&](AuthCallback cb) { a.signUp(email, pw, address, std::move(cb)); });
    }
    static std::future<Reply> startSignIn(Accounts& a, const std::string& email, const std::string& pw,
                                   const std::string& address = "10.0.0.1") {
        return start([&](AuthCallback cb) { a.signIn(email, pw, address, std::move(cb)); });
    }
    static AuthResult signUp(Accounts& a, const std::string& email, const std::string& pw = password,
                      const std::string& address = "10.0.0.1") {
        auto reply = startSignUp(a, email, pw, address).get();
        EXPECT_NE(reply.thread, std::this_thread::get_id()) << "the callback ran inside the call";
        return reply.result;
    }
    static AuthResult signIn(Accounts& a, const std::string& email, const std::string& pw = password,
                      const std::string& address = "10.0.0.1") {
        auto reply = startSignIn(a, email, pw, address).get();
        EXPECT_NE(reply.thread, std::this_thread::get_id()) << "the callback ran inside the call";
        return reply.result;
    }

    static AuthOutcome ok(const AuthResult& r) {
        if (auto* f = std::get_if<Failure>(&r)) {
            ADD_FAILURE() << "unexpected failure " << f->code << ": " << f->message;
            return {};
        }
        return std::get<AuthOutcome>(r);
    }
    static std::string code(const AuthResult& r) {
        auto* f = std::get_if<Failure>(&r);
        return f ? f->code : "ok";
    }

};

class AccountsTest : public ::testing::TestWithParam<Engine>, protected AccountCalls {
protected:
    static void SetUpTestSuite() { server = std::make_unique<test::PostgresServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        if (GetParam() == Engine::PostgreSQL) {
            _postgres = server->freshDatabase("accounts");
        }
    }

    AccountsSetup options() const {
        AccountsSetup o;
        o.databaseFile = _dir.path() / "accounts.db";
        o.postgres = _postgres;
        o.hashThreads = 2;
        o.throttle.slowAfter = 100;
        o.throttle.refuseAfter = 100;
        o.throttle.addressSlowAfter = 100;
        o.signUpsPerAddress = 0;
        return o;
    }

    // Ages a session by `seconds` behind the server's back; rows are keyed by the token's SHA-256.
    void ageSession(const std::string& token, std::int64_t seconds) {
        const std::string hash = sha256(token);
        if (GetParam() == Engine::PostgreSQL) {
            server::postgresql::Connection db(_postgres);
            db.prepare("age", "UPDATE account_sessions SET last_used = last_used - $2 WHERE token_hash = $1",
                       {server::postgresql::Param::Kind::Bytes, server::postgresql::Param::Kind::Int});
            EXPECT_EQ(db.run("age", {server::postgresql::Param::bytes(hash), server::postgresql::Param::of(seconds)})
                          .changed(),
                      1);
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(options().databaseFile.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE sessions SET last_used = last_used - ?2 WHERE token_hash = ?1",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(stmt, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, seconds);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }

    // Everything the storage holds, as one byte string: the SQLite files (main file, WAL and shared
    // memory), or every row of the accounts' tables in PostgreSQL.
    std::string storedBytes() {
        if (GetParam() == Engine::SQLite) {
            return allBytes(_dir.path());
        }
        server::postgresql::Connection db(_postgres);
        std::string out;
        for (const char* table : {"accounts", "account_sessions", "signin_failures", "signin_address_failures",
                                  "signin_lockouts", "signin_attempts", "signup_attempts"}) {
            const auto rows = db.exec(std::string("SELECT t::text FROM ") + table + " AS t");
            for (int r = 0; r < rows.size(); ++r) {
                out.append(rows.text(r, 0)).push_back('\n');
            }
        }
        return out;
    }

    std::string passwordHashStored() {
        if (GetParam() == Engine::PostgreSQL) {
            server::postgresql::Connection db(_postgres);
            const auto rows = db.exec("SELECT password_hash FROM accounts");
            return rows.size() == 1 ? std::string(rows.text(0, 0)) : std::string();
        }
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(options().databaseFile.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT password_hash FROM accounts", -1, &stmt, nullptr), SQLITE_OK);
        std::string hash;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            hash = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return hash;
    }

    static std::unique_ptr<test::PostgresServer> server;
    TempDir _dir;
    std::string _postgres; // empty: SQLite
};
std::unique_ptr<test::PostgresServer> AccountsTest::server;

INSTANTIATE_TEST_SUITE_P(Engines, AccountsTest, ::testing::Values(Engine::SQLite, Engine::PostgreSQL), engineName);

TEST_P(AccountsTest, SignUpThenSignInAndResume) {
    WiredAccounts accounts(options());
    auto created = ok(signUp(accounts, "Ada@Example.com"));
    EXPECT_EQ(created.user.uid.size(), 28u);
    EXPECT_TRUE(std::all_of(created.user.uid.begin(), created.user.uid.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_EQ(created.user.email, "Ada@Example.com");
    EXPECT_FALSE(created.user.displayName);
    ASSERT_EQ(created.token.size(), 64u);
    EXPECT_TRUE(std::all_of(created.token.begin(), created.token.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));

    // Any letter case of the address signs in; the stored spelling is kept.
    auto signedIn = ok(signIn(accounts, "ada@EXAMPLE.COM"));
    EXPECT_EQ(signedIn.user, created.user);
    EXPECT_NE(signedIn.token, created.token);

    // Both sessions are live and independent.
    for (const auto& token : {created.token, signedIn.token}) {
        auto resumed = ok(accounts.resume(token));
        EXPECT_EQ(resumed.user, created.user);
        EXPECT_TRUE(resumed.token.empty());
    }
    accounts.signOut(created.token);
    EXPECT_EQ(code(accounts.resume(created.token)), "ERROR_USER_TOKEN_EXPIRED");
    EXPECT_EQ(ok(accounts.resume(signedIn.token)).user, created.user);

    accounts.signOut("not a token"); // ignored
    accounts.signOut(std::string(64, 'a'));
    EXPECT_EQ(code(accounts.resume("")), "ERROR_USER_TOKEN_EXPIRED");
    EXPECT_EQ(code(accounts.resume(std::string(64, '0'))), "ERROR_USER_TOKEN_EXPIRED");
    EXPECT_EQ(accounts.profile(created.user.uid), created.user);
    EXPECT_FALSE(accounts.profile("nobody"));
}

// Hashing keeps a CPU busy for tens of milliseconds; a thread serving commits woken onto that CPU
// must not wait for it. An answer ready at once is given on the worker that made it, so the
// callback sees the worker's scheduling.
TEST_P(AccountsTest, PasswordsAreHashedAtBackgroundPriority) {
    WiredAccounts accounts(options());
    auto policyOf = [](auto call) {
        auto promise = std::make_shared<std::promise<int>>();
        auto seen = promise->get_future();
        call([promise](AuthResult) { promise->set_value(sched_getscheduler(0)); });
        return seen.get();
    };
    EXPECT_EQ(policyOf([&](AuthCallback cb) { accounts.signUp("idle@example.com", password, "10.0.0.1", cb); }),
              SCHED_IDLE);
    EXPECT_EQ(policyOf([&](AuthCallback cb) { accounts.signIn("idle@example.com", password, "10.0.0.1", cb); }),
              SCHED_IDLE);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "the caller's own thread is left as it was";
}

TEST_P(AccountsTest, EmailIsUniqueRegardlessOfLetterCaseAndTheFirstAccountIsKept) {
    WiredAccounts accounts(options());
    auto first = ok(signUp(accounts, "A@x.com"));
    auto second = signUp(accounts, "a@X.com", "another password");
    ASSERT_EQ(code(second), "ERROR_EMAIL_ALREADY_IN_USE");
    EXPECT_EQ(std::get<Failure>(second).message, "The email address is already in use by another account.");

    EXPECT_EQ(ok(signIn(accounts, "a@x.com")).user.uid, first.user.uid);
    EXPECT_EQ(code(signIn(accounts, "a@x.com", "another password")), "ERROR_INVALID_CREDENTIAL");
}

TEST_P(AccountsTest, PasswordLengthCountsCharactersNotBytes) {
    WiredAccounts accounts(options());
    struct Case {
        const char* label;
        std::string password;
        std::string expected;
    };
    const std::vector<Case> refused = {
        {"empty", "", "ERROR_WEAK_PASSWORD"},
        {"five ASCII", "abcde", "ERROR_WEAK_PASSWORD"},
        {"five non-ASCII (10 bytes)", "ğüşıö", "ERROR_WEAK_PASSWORD"},
        {"over 4096 bytes", std::string(4097, 'p'), "ERROR_INVALID_PASSWORD"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(code(signUp(accounts, "weak@x.com", c.password)), c.expected) << c.label;
    }
    ok(signUp(accounts, "six@x.com", "abcdef"));
    ok(signUp(accounts, "turkish@x.com", "ğüşıöç"));
    // None of the refused attempts created the account.
    ok(signUp(accounts, "weak@x.com", "abcdef"));
}

TEST_P(AccountsTest, MalformedEmailsAreRefusedBySignUpAndSignIn) {
    WiredAccounts accounts(options());
    const std::vector<std::string> malformed = {
        "",          "plain",
        "@x.com",    "a@",
        "a@com",     "a@.com",
        "a@com.",    "a@x..com",
        "a b@x.com", "a@x.com ",
        "\ta@x.com", "a@@x.com",
        "a@b@x.com", std::string(250, 'a') + "@x.com", // 256 bytes
    };
    for (const auto& email : malformed) {
        for (const auto& r : {signUp(accounts, email), signIn(accounts, email)}) {
            ASSERT_EQ(code(r), "ERROR_INVALID_EMAIL") << '"' << email << '"';
            EXPECT_EQ(std::get<Failure>(r).message, "The email address is badly formatted.");
        }
    }
    ok(signUp(accounts, std::string(248, 'a') + "@x.com")); // 254 bytes
    ok(signUp(accounts, "first.last+tag@mail.example.co"));
}

TEST_P(AccountsTest, WrongPasswordAndUnknownEmailAnswerAlike) {
    WiredAccounts accounts(options());
    ok(signUp(accounts, "ada@x.com"));
    auto wrong = signIn(accounts, "ada@x.com", "wrong password");
    auto unknown = signIn(accounts, "nobody@x.com", password);
    for (const auto* r : {&wrong, &unknown}) {
        ASSERT_TRUE(std::holds_alternative<Failure>(*r));
        const auto& f = std::get<Failure>(*r);
        EXPECT_EQ(f.code, "ERROR_INVALID_CREDENTIAL");
        EXPECT_EQ(f.message, "The supplied auth credential is incorrect, malformed or has expired.");
        EXPECT_EQ(f.details, "INVALID_LOGIN_CREDENTIALS");
    }
    EXPECT_EQ(code(signIn(accounts, "ada@x.com", std::string(5000, 'p'))), "ERROR_INVALID_CREDENTIAL");
}

TEST_P(AccountsTest, IdleSessionExpires) {
    auto o = options();
    o.sessionIdleLimit = std::chrono::hours(24);
    WiredAccounts accounts(o);
    auto stale = ok(signUp(accounts, "ada@x.com"));
    auto fresh = ok(signIn(accounts, "ada@x.com"));

    ageSession(stale.token, 25 * 3600);

    EXPECT_EQ(code(accounts.resume(stale.token)), "ERROR_USER_TOKEN_EXPIRED");
    EXPECT_EQ(ok(accounts.resume(fresh.token)).user.uid, fresh.user.uid);
}

TEST_P(AccountsTest, ZeroIdleLimitExpiresEverySession) {
    auto o = options();
    o.sessionIdleLimit = std::chrono::hours(0);
    WiredAccounts accounts(o);
    auto created = ok(signUp(accounts, "ada@x.com"));
    auto r = accounts.resume(created.token);
    ASSERT_EQ(code(r), "ERROR_USER_TOKEN_EXPIRED");
    EXPECT_EQ(std::get<Failure>(r).message,
              "The user's credential is no longer valid. The user must sign in again.");
}

TEST_P(AccountsTest, DatabaseHoldsNeitherTokenNorPassword) {
    auto o = options();
    o.throttle.refuseAfter = 3;
    std::string secret = "Zq7-unmistakable-password";
    std::string token;
    {
        WiredAccounts accounts(o);
        token = ok(signUp(accounts, "ada@x.com", secret)).token;
        ok(signIn(accounts, "ada@x.com", secret));
        EXPECT_EQ(code(signIn(accounts, "ada@x.com", secret + "?")), "ERROR_INVALID_CREDENTIAL");
        // Checked while the WAL still holds the fresh pages, and again after the checkpoint at close.
        auto bytes = storedBytes();
        EXPECT_EQ(bytes.find(secret), std::string::npos);
        EXPECT_EQ(bytes.find(token), std::string::npos);
        EXPECT_NE(bytes.find("ada@x.com"), std::string::npos) << "the scan sees the stored rows";
    }
    auto bytes = storedBytes();
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);
    const std::string hash = passwordHashStored();
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
}

TEST_P(AccountsTest, UpdateProfileSetsAndClearsFields) {
    WiredAccounts accounts(options());
    auto created = ok(signUp(accounts, "ada@x.com"));
    const auto& uid = created.user.uid;

    auto set = accounts.updateProfile(uid, UpdateProfile{std::optional<std::string>("Ada"),
                                                         std::optional<std::string>("https://x.com/a.png")});
    ASSERT_TRUE(std::holds_alternative<SessionUser>(set));
    EXPECT_EQ(std::get<SessionUser>(set).displayName, "Ada");
    EXPECT_EQ(std::get<SessionUser>(set).photoURL, "https://x.com/a.png");
    EXPECT_EQ(accounts.profile(uid), std::get<SessionUser>(set));

    // Only the named field changes; an inner null clears it.
    UpdateProfile clearName;
    clearName.displayName = std::optional<std::string>();
    auto cleared = accounts.updateProfile(uid, clearName);
    ASSERT_TRUE(std::holds_alternative<SessionUser>(cleared));
    EXPECT_FALSE(std::get<SessionUser>(cleared).displayName);
    EXPECT_EQ(std::get<SessionUser>(cleared).photoURL, "https://x.com/a.png");
    EXPECT_EQ(accounts.profile(uid), std::get<SessionUser>(cleared));
    EXPECT_EQ(ok(accounts.resume(created.token)).user, std::get<SessionUser>(cleared));

    // Refused updates change nothing.
    auto before = accounts.profile(uid);
    for (auto update : {UpdateProfile{std::optional<std::string>(std::string(4097, 'n')), std::nullopt},
                        UpdateProfile{std::optional<std::string>("Bob"),
                                      std::optional<std::string>(std::string(4097, 'u'))}}) {
        auto r = accounts.updateProfile(uid, update);
        ASSERT_TRUE(std::holds_alternative<Failure>(r));
        EXPECT_EQ(std::get<Failure>(r).code, "invalid-argument");
        EXPECT_EQ(accounts.profile(uid), before);
    }
    auto exactly =
        accounts.updateProfile(uid, {std::optional<std::string>(std::string(4096, 'n')), std::nullopt});
    EXPECT_TRUE(std::holds_alternative<SessionUser>(exactly));

    auto missing = accounts.updateProfile("nobody", {std::optional<std::string>("X"), std::nullopt});
    ASSERT_TRUE(std::holds_alternative<Failure>(missing));
    EXPECT_EQ(std::get<Failure>(missing).code, "ERROR_USER_NOT_FOUND");
    EXPECT_EQ(std::get<Failure>(missing).message,
              "There is no user record corresponding to this identifier.");
}

TEST_P(AccountsTest, SessionsAndProfilesSurviveReopening) {
    AuthOutcome created;
    {
        WiredAccounts accounts(options());
        created = ok(signUp(accounts, "ada@x.com"));
        (void)accounts.updateProfile(created.user.uid, {std::optional<std::string>("Ada"), std::nullopt});
    }
    WiredAccounts reopened(options());
    auto expected = created.user;
    expected.displayName = "Ada";
    EXPECT_FALSE(reopened.profile(created.user.uid)) << "read from the storage on the caller's thread";
    EXPECT_EQ(ok(reopened.resume(created.token)).user, expected);
    EXPECT_EQ(reopened.profile(created.user.uid), expected);
    EXPECT_EQ(code(signUp(reopened, "ADA@x.com")), "ERROR_EMAIL_ALREADY_IN_USE");
}

TEST_P(AccountsTest, OpeningAnUnusableStorageThrows) {
    auto o = options();
    o.databaseFile = _dir.path() / "missing-folder" / "accounts.db";
    if (GetParam() == Engine::PostgreSQL) {
        o.postgres += "_missing"; // a database that is not there
    }
    EXPECT_THROW(WiredAccounts{o}, std::runtime_error);
}

TEST_P(AccountsTest, RepeatedFailuresLockTheAccountUntilASuccessClearsThem) {
    auto o = options();
    o.throttle.refuseAfter = 3;
    WiredAccounts accounts(o);
    ok(signUp(accounts, "ada@x.com"));
    ok(signUp(accounts, "bob@x.com"));

    // A success in between starts the count again.
    EXPECT_EQ(code(signIn(accounts, "ada@x.com", "wrong 1")), "ERROR_INVALID_CREDENTIAL");
    EXPECT_EQ(code(signIn(accounts, "ada@x.com", "wrong 2")), "ERROR_INVALID_CREDENTIAL");
    ok(signIn(accounts, "ada@x.com"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(code(signIn(accounts, "ADA@x.com", "wrong")), "ERROR_INVALID_CREDENTIAL");
    }

    // Now even the right password is refused, from any address and in any letter case.
    auto refused = signIn(accounts, "ada@x.com", password, "10.9.9.9");
    ASSERT_EQ(code(refused), "ERROR_TOO_MANY_REQUESTS");
    EXPECT_EQ(std::get<Failure>(refused).message,
              "Access to this account has been temporarily disabled due to "
              "many failed login attempts. Try again later.");
    EXPECT_EQ(code(signIn(accounts, "Ada@X.com")), "ERROR_TOO_MANY_REQUESTS");
    // Other accounts are untouched.
    ok(signIn(accounts, "bob@x.com"));
}

TEST_P(AccountsTest, FailuresOutsideTheWindowAreForgotten) {
    auto o = options();
    o.throttle.refuseAfter = 2;
    o.throttle.addressSlowAfter = 2;
    o.throttle.window = std::chrono::seconds(0); // every failure leaves the window at once
    o.throttle.addressWindow = std::chrono::seconds(0);
    WiredAccounts accounts(o);
    ok(signUp(accounts, "ada@x.com"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(code(signIn(accounts, "ada@x.com", "wrong")), "ERROR_INVALID_CREDENTIAL");
    }
    ok(signIn(accounts, "ada@x.com"));
}

TEST_P(AccountsTest, RepeatedFailuresFromOneAddressSlowItButTheOwnerStillSignsIn) {
    auto o = options();
    o.throttle.addressSlowAfter = 3;
    o.throttle.addressMaxDelay = std::chrono::milliseconds(200);
    WiredAccounts accounts(o);
    ok(signUp(accounts, "ada@x.com"));
    // Unknown e-mails count as well: a sweep over many accounts is what this limit is for.
    for (const char* email : {"a1@x.com", "a2@x.com", "a3@x.com"}) {
        EXPECT_EQ(code(signIn(accounts, email, password, "192.0.2.7")), "ERROR_INVALID_CREDENTIAL");
    }
    // Someone else behind the same address gets in, after the address's wait.
    const auto started = std::chrono::steady_clock::now();
    ok(signIn(accounts, "ada@x.com", password, "192.0.2.7"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(code(signIn(accounts, "a4@x.com", password, "192.0.2.7")), "ERROR_INVALID_CREDENTIAL");
    ok(signIn(accounts, "ada@x.com", password, "192.0.2.8"));
}

TEST_P(AccountsTest, SlowedRepliesStillArriveWithTheRightAnswer) {
    auto o = options();
    o.throttle.slowAfter = 1;
    o.throttle.refuseAfter = 10;
    o.throttle.maxDelay = std::chrono::milliseconds(20);
    WiredAccounts accounts(o);
    ok(signUp(accounts, "ada@x.com"));
    EXPECT_EQ(code(signIn(accounts, "ada@x.com", "wrong 1")), "ERROR_INVALID_CREDENTIAL");
    EXPECT_EQ(code(signIn(accounts, "ada@x.com", "wrong 2")), "ERROR_INVALID_CREDENTIAL"); // delayed
    auto delayed = ok(signIn(accounts, "ada@x.com"));                                      // delayed
    EXPECT_EQ(ok(accounts.resume(delayed.token)).user, delayed.user);
}

TEST_P(AccountsTest, DestructionAnswersEveryPendingCallbackFirst) {
    auto o = options();
    o.hashThreads = 1;
    o.throttle.slowAfter = 0; // every sign-in reply waits 250 ms or more
    o.throttle.maxDelay = std::chrono::milliseconds(60'000);
    std::atomic<int> answered{0};
    std::atomic<int> calls{0};
    {
        WiredAccounts accounts(o);
        ok(signUp(accounts, "ada@x.com"));
        for (int i = 0; i < 3; ++i) {
            accounts.signIn("ada@x.com", password, "10.0.0.1", [&](AuthResult r) {
                ++calls;
                if (std::holds_alternative<AuthOutcome>(r) || std::get<Failure>(r).code == "unavailable") {
                    ++answered;
                }
            });
        }
    }
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(answered.load(), 3);
}

TEST_P(AccountsTest, FullHashQueueAnswersBusy) {
    auto o = options();
    o.hashThreads = 1;
    o.maxQueuedHashes = 1;
    WiredAccounts accounts(o);

    // Hold the only worker inside a callback, so that the queue fills up deterministically.
    std::promise<void> release;
    std::promise<void> holding;
    auto held = start([&](AuthCallback cb) {
        accounts.signUp("held@x.com", password, "10.0.0.1", [&, cb](AuthResult r) {
            holding.set_value();
            release.get_future().wait();
            cb(std::move(r));
        });
    });
    holding.get_future().wait();

    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 4; ++i) {
        replies.push_back(startSignUp(accounts, "user" + std::to_string(i) + "@x.com", password));
    }
    // The refused ones are answered while the worker is still held.
    for (std::size_t i = 1; i < replies.size(); ++i) {
        auto r = replies[i].get().result;
        ASSERT_EQ(code(r), "ERROR_TOO_MANY_REQUESTS");
        EXPECT_EQ(std::get<Failure>(r).message, "The server is busy. Try again later.");
    }
    release.set_value();
    ok(held.get().result);
    ok(replies[0].get().result);
    // The queue has drained: the server takes work again.
    ok(signUp(accounts, "user1@x.com"));
}

TEST_P(AccountsTest, ConcurrentSignUpsOfOneEmailCreateOneAccount) {
    WiredAccounts accounts(options()); // two hashing threads: both pass the early check together
    auto a = startSignUp(accounts, "race@x.com", "password one");
    auto b = startSignUp(accounts, "RACE@x.com", "password two");
    std::vector<AuthResult> results = {a.get().result, b.get().result};
    int created = 0;
    for (const auto& r : results) {
        if (std::holds_alternative<AuthOutcome>(r)) {
            ++created;
        } else {
            EXPECT_EQ(std::get<Failure>(r).code, "ERROR_EMAIL_ALREADY_IN_USE");
        }
    }
    EXPECT_EQ(created, 1);
}

TEST_P(AccountsTest, SignUpsPerAddressAreLimited) {
    auto o = options();
    o.signUpsPerAddress = 2;
    o.refusalWait = std::chrono::milliseconds(300);
    WiredAccounts accounts(o);
    ok(startSignUp(accounts, "a1@x.com", password, "192.0.2.1").get().result);
    // A refused one counts too: each costs a hash.
    EXPECT_EQ(code(startSignUp(accounts, "a1@x.com", password, "192.0.2.1").get().result),
              "ERROR_EMAIL_ALREADY_IN_USE");
    // Past the limit the answer waits, so that a client retrying at once cannot spin on refusals.
    const auto asked = std::chrono::steady_clock::now();
    auto refused = startSignUp(accounts, "a2@x.com", password, "192.0.2.1").get().result;
    EXPECT_GE(std::chrono::steady_clock::now() - asked, o.refusalWait);
    ASSERT_EQ(code(refused), "ERROR_TOO_MANY_REQUESTS");
    EXPECT_EQ(std::get<Failure>(refused).message,
              "Too many accounts have been created from this address. Try again later.");
    ok(startSignUp(accounts, "a2@x.com", password, "192.0.2.2").get().result);
    // Sign-in is not limited by it.
    ok(signIn(accounts, "a1@x.com", password, "192.0.2.1"));
}

TEST_P(AccountsTest, SignUpsLeaveRoomInTheHashQueueForSignInsWhichGoFirst) {
    auto o = options();
    o.hashThreads = 1;
    o.maxQueuedHashes = 4;
    o.maxQueuedSignUps = 2;
    WiredAccounts accounts(o);
    ok(signUp(accounts, "owner@x.com"));

    std::promise<void> release;
    std::promise<void> holding;
    auto held = start([&](AuthCallback cb) {
        accounts.signUp("held@x.com", password, "10.0.0.1", [&, cb](AuthResult r) {
            holding.set_value();
            release.get_future().wait();
            cb(std::move(r));
        });
    });
    holding.get_future().wait();

    std::mutex orderMutex;
    std::vector<std::string> order;
    auto noted = [&](std::string name) {
        return [&, name](AuthResult r) {
            std::lock_guard lock(orderMutex);
            order.push_back(name + ":" + code(r));
        };
    };
    for (int i = 0; i < 4; ++i) {
        accounts.signUp("flood" + std::to_string(i) + "@x.com", password, "10.0.0.1",
                        noted("signUp" + std::to_string(i)));
    }
    accounts.signIn("owner@x.com", password, "10.0.0.1", noted("signIn"));
    auto answers = [&] {
        std::lock_guard lock(orderMutex);
        return order.size();
    };
    // The two sign-ups past their share are refused at once; the sign-in found room.
    for (int spin = 0; spin < 500 && answers() < 2; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    release.set_value();
    ok(held.get().result);
    for (int spin = 0; spin < 5000 && answers() < 5; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // And the sign-in went before the sign-ups queued ahead of it.
    std::lock_guard lock(orderMutex);
    EXPECT_EQ(order,
              (std::vector<std::string>{"signUp2:ERROR_TOO_MANY_REQUESTS", "signUp3:ERROR_TOO_MANY_REQUESTS",
                                        "signIn:ok", "signUp0:ok", "signUp1:ok"}));
}

// ---- several instances on one PostgreSQL and one nats-server ----

class AccountsClusterTest : public ::testing::Test, protected AccountCalls {
protected:
    static void SetUpTestSuite() {
        postgres = std::make_unique<test::PostgresServer>();
        nats = std::make_unique<test::NatsServer>(test::NatsOptions{});
    }
    static void TearDownTestSuite() {
        nats.reset();
        postgres.reset();
    }
    void SetUp() override { _conninfo = postgres->freshDatabase("accounts"); }

    // An instance of the cluster; without `bus`, it hears of no sign-out elsewhere.
    AccountsSetup instance(bool bus = true) const {
        AccountsSetup o;
        o.databaseFile = _dir.path() / "unused.db";
        o.postgres = _conninfo;
        o.natsUrl = bus ? nats->url() : std::string();
        o.hashThreads = 2;
        o.throttle.slowAfter = 100;
        o.throttle.refuseAfter = 100;
        o.throttle.addressSlowAfter = 100;
        o.signUpsPerAddress = 0;
        o.refusalWait = std::chrono::milliseconds(0);
        return o;
    }

    static std::future<Reply> checkLater(Accounts& a, const std::string& token) {
        return start([&](AuthCallback cb) {
            a.checkLater(token, std::make_shared<std::atomic<bool>>(true), std::move(cb));
        });
    }

    static std::unique_ptr<test::PostgresServer> postgres;
    static std::unique_ptr<test::NatsServer> nats;
    TempDir _dir;
    std::string _conninfo;
};
std::unique_ptr<test::PostgresServer> AccountsClusterTest::postgres;
std::unique_ptr<test::NatsServer> AccountsClusterTest::nats;

TEST_F(AccountsClusterTest, AnAccountMadeOnOneInstanceSignsInAndResumesOnTheOther) {
    WiredAccounts a(instance());
    WiredAccounts b(instance());
    auto created = ok(signUp(a, "Ada@x.com"));
    auto signedIn = ok(signIn(b, "ada@X.com"));
    EXPECT_EQ(signedIn.user, created.user);
    EXPECT_EQ(code(signUp(b, "ADA@x.com")), "ERROR_EMAIL_ALREADY_IN_USE");
    EXPECT_EQ(ok(b.resume(created.token)).user, created.user);
    EXPECT_EQ(ok(a.resume(signedIn.token)).user, created.user);

    // A profile changed on one instance is what a resume on the other finds; fields changed on
    // each both stay.
    ASSERT_TRUE(std::holds_alternative<SessionUser>(
        a.updateProfile(created.user.uid, {std::optional<std::string>("Ada"), std::nullopt})));
    ASSERT_TRUE(std::holds_alternative<SessionUser>(
        b.updateProfile(created.user.uid, {std::nullopt, std::optional<std::string>("https://x.com/a.png")})));
    auto expected = created.user;
    expected.displayName = "Ada";
    expected.photoURL = "https://x.com/a.png";
    EXPECT_EQ(ok(a.resume(signedIn.token)).user, expected);
    EXPECT_EQ(a.profile(created.user.uid), expected);
}

TEST_F(AccountsClusterTest, ASignOutOnOneInstanceEndsTheSessionOnTheOther) {
    struct Case {
        const char* label;
        bool bus;
        std::chrono::seconds idleLimit; // a third of it, at most a minute: the re-check interval
    };
    const std::vector<Case> cases = {
        {"told over NATS, long before the re-check", true, std::chrono::hours(24 * 30)},
        {"not told: found by the re-check", false, std::chrono::seconds(3)},
    };
    WiredAccounts a(instance());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto o = instance(c.bus);
        o.sessionIdleLimit = c.idleLimit;
        WiredAccounts b(o);
        const std::string email = "ada" + std::to_string(++n) + "@x.com";
        auto gone = ok(signUp(a, email));
        auto kept = ok(signIn(b, email));
        ok(b.resume(gone.token));
        // The re-check a connection on b keeps waiting while it uses the session.
        auto watching = checkLater(b, gone.token);

        a.signOut(gone.token);
        ASSERT_EQ(watching.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(code(watching.get().result), "ERROR_USER_TOKEN_EXPIRED");
        EXPECT_EQ(code(b.resume(gone.token)), "ERROR_USER_TOKEN_EXPIRED");
        EXPECT_EQ(code(a.resume(gone.token)), "ERROR_USER_TOKEN_EXPIRED");
        // A connection that checks again after it was told is told again at once.
        EXPECT_EQ(code(checkLater(b, gone.token).get().result), "ERROR_USER_TOKEN_EXPIRED");
        // The account's other session lives on, on both.
        EXPECT_EQ(ok(b.resume(kept.token)).user, kept.user);
        EXPECT_EQ(ok(a.resume(kept.token)).user, kept.user);
    }
}

TEST_F(AccountsClusterTest, FailedSignInsAndSignUpsOnEitherInstanceCountTogether) {
    auto o = instance();
    o.throttle.refuseAfter = 3;
    o.signUpsPerAddress = 2;
    WiredAccounts a(o);
    WiredAccounts b(o);
    ok(signUp(a, "ada@x.com", password, "192.0.2.1"));
    ok(signUp(b, "bob@x.com", password, "192.0.2.1"));
    ok(signUp(a, "cem@x.com", password, "192.0.2.2"));
    auto refused = signUp(b, "dan@x.com", password, "192.0.2.1");
    ASSERT_EQ(code(refused), "ERROR_TOO_MANY_REQUESTS");
    EXPECT_EQ(std::get<Failure>(refused).message,
              "Too many accounts have been created from this address. Try again later.");

    // A success on either starts the count again on both.
    EXPECT_EQ(code(signIn(a, "ada@x.com", "wrong 1")), "ERROR_INVALID_CREDENTIAL");
    EXPECT_EQ(code(signIn(b, "ada@x.com", "wrong 2")), "ERROR_INVALID_CREDENTIAL");
    ok(signIn(b, "ada@x.com"));
    EXPECT_EQ(code(signIn(a, "ada@x.com", "wrong 3")), "ERROR_INVALID_CREDENTIAL");
    EXPECT_EQ(code(signIn(b, "ada@x.com", "wrong 4")), "ERROR_INVALID_CREDENTIAL");
    EXPECT_EQ(code(signIn(a, "ADA@x.com", "wrong 5")), "ERROR_INVALID_CREDENTIAL");
    // Three failures over the two: locked out on both, from any address.
    for (Accounts* instance : {&a, &b}) {
        auto locked = signIn(*instance, "ada@x.com", password, "10.9.9.9");
        ASSERT_EQ(code(locked), "ERROR_TOO_MANY_REQUESTS");
        EXPECT_EQ(std::get<Failure>(locked).message,
                  "Access to this account has been temporarily disabled due to "
                  "many failed login attempts. Try again later.");
    }
    ok(signIn(b, "bob@x.com"));
}

// ---- the throttle itself, on a clock of its own ----

class ThrottleTest : public ::testing::Test {
protected:
    using Clock = Throttle::Clock;
    static ThrottleOptions options() {
        ThrottleOptions o;
        o.slowAfter = 3;
        o.refuseAfter = 10;
        o.addressSlowAfter = 5;
        o.addressMaxDelay = std::chrono::milliseconds(2000);
        o.addressInFlight = 2;
        return o;
    }
    // One attempt from start to end.
    static Throttle::Verdict attempt(Throttle& t, const std::string& email, const std::string& address,
                                     Throttle::Outcome outcome, Clock::time_point now) {
        auto verdict = t.admit(email, address, now);
        if (!verdict.refused && !verdict.busy) {
            t.finished(email, address, outcome, now);
        }
        return verdict;
    }
    Clock::time_point _now = Clock::now();
};

TEST_F(ThrottleTest, FailuresFromOneAddressGrowItsWaitToTheBoundButNeverRefuseIt) {
    Throttle throttle(options());
    std::vector<long long> waits;
    for (int i = 0; i < 50; ++i) {
        auto v = attempt(throttle, "made-up-" + std::to_string(i) + "@x.com", "203.0.113.7",
                         Throttle::Outcome::WrongGuess, _now);
        ASSERT_FALSE(v.refused || v.busy) << "guess " << i;
        EXPECT_EQ(v.delay.count(), 0) << "a new e-mail's replies are not slowed";
        waits.push_back(v.wait.count());
    }
    const std::vector<long long> first = {0, 0, 0, 0, 0, 250, 500, 1000, 2000, 2000};
    EXPECT_EQ(std::vector<long long>(waits.begin(), waits.begin() + 10), first);
    EXPECT_EQ(*std::max_element(waits.begin(), waits.end()), 2000);

    // The owner of a real account behind that address waits the bound, and is let in.
    auto owner = throttle.admit("owner@x.com", "203.0.113.7", _now);
    EXPECT_FALSE(owner.refused || owner.busy);
    EXPECT_EQ(owner.wait.count(), 2000);
    throttle.finished("owner@x.com", "203.0.113.7", Throttle::Outcome::SignedIn, _now);
    // Other addresses are untouched, and the address's failures leave with the window.
    EXPECT_EQ(throttle.admit("owner@x.com", "198.51.100.1", _now).wait.count(), 0);
    throttle.finished("owner@x.com", "198.51.100.1", Throttle::Outcome::NotChecked, _now);
    auto later = attempt(throttle, "x@x.com", "203.0.113.7", Throttle::Outcome::WrongGuess,
                         _now + options().addressWindow);
    EXPECT_EQ(later.wait.count(), 0);
}

TEST_F(ThrottleTest, ASlowedAddressHasOnlyAFewAttemptsWaitingOrCheckedAtOnce) {
    Throttle throttle(options());
    for (int i = 0; i < 5; ++i) {
        (void)attempt(throttle, "g" + std::to_string(i) + "@x.com", "203.0.113.7",
                      Throttle::Outcome::WrongGuess, _now);
    }
    auto a = throttle.admit("a@x.com", "203.0.113.7", _now);
    auto b = throttle.admit("b@x.com", "203.0.113.7", _now);
    EXPECT_FALSE(a.busy || b.busy);
    EXPECT_LT(a.wait, b.wait) << "guesses sent together do not share one wait";
    auto c = throttle.admit("c@x.com", "203.0.113.7", _now);
    EXPECT_TRUE(c.busy);
    EXPECT_FALSE(c.refused);
    // Another address is not held up; a finished attempt frees its place.
    EXPECT_FALSE(throttle.admit("c@x.com", "198.51.100.1", _now).busy);
    throttle.finished("a@x.com", "203.0.113.7", Throttle::Outcome::WrongGuess, _now);
    EXPECT_FALSE(throttle.admit("c@x.com", "203.0.113.7", _now).busy);
}

TEST_F(ThrottleTest, AnAddressBelowItsThresholdIsNotLimitedInAttemptsAtOnce) {
    Throttle throttle(options());
    for (int i = 0; i < 20; ++i) {
        auto v = throttle.admit("u" + std::to_string(i) + "@x.com", "192.0.2.1", _now);
        EXPECT_FALSE(v.busy || v.refused);
        EXPECT_EQ(v.wait.count(), 0);
    }
}

TEST_F(ThrottleTest, PerEmailLimitsStayAsTheyWere) {
    Throttle throttle(options());
    std::vector<long long> delays;
    for (int i = 0; i < 10; ++i) {
        // From ten addresses, so that only the e-mail's count grows.
        auto v = attempt(throttle, "ada@x.com", "192.0.2." + std::to_string(i), Throttle::Outcome::WrongGuess,
                         _now);
        ASSERT_FALSE(v.refused);
        delays.push_back(v.delay.count());
    }
    EXPECT_EQ(delays, (std::vector<long long>{0, 0, 0, 250, 500, 1000, 2000, 4000, 4000, 4000}));
    EXPECT_TRUE(throttle.admit("ada@x.com", "198.51.100.9", _now).refused);
    EXPECT_TRUE(throttle.admit("ada@x.com", "198.51.100.9", _now + options().lockout - 1s).refused);
    EXPECT_FALSE(throttle.admit("ada@x.com", "198.51.100.9", _now + options().lockout).refused);
}

TEST(SignUpThrottleTest, CountsPerAddressWithinTheWindow) {
    using Clock = SignUpThrottle::Clock;
    SignUpThrottle throttle(2, std::chrono::seconds(60));
    const auto t0 = Clock::now();
    EXPECT_TRUE(throttle.admit("192.0.2.1", t0));
    EXPECT_TRUE(throttle.admit("192.0.2.1", t0 + 10s));
    EXPECT_FALSE(throttle.admit("192.0.2.1", t0 + 20s));
    EXPECT_TRUE(throttle.admit("192.0.2.2", t0 + 20s));
    EXPECT_TRUE(throttle.admit("192.0.2.1", t0 + 60s)) << "the first has left the window";
    EXPECT_FALSE(throttle.admit("192.0.2.1", t0 + 61s));

    SignUpThrottle off(0, std::chrono::seconds(60));
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(off.admit("192.0.2.1", t0));
    }
}

// ---- sessions on several connections ----

TEST(SessionRegistryTest, ATokenSignedOutWhileAResumeLookedItUpIsRefused) {
    SessionRegistry registry;
    int owner = 0;
    int other = 0;
    int told = 0;
    // The resume takes its ticket, its lookup finds the session; then a sign-out elsewhere deletes
    // it and revokes the token before the resume's answer registers the connection.
    auto ticket = registry.ticket();
    registry.revoke("T");
    EXPECT_FALSE(registry.use(
        &owner, "T", [&] { ++told; }, ticket.get()));
    // Nothing was registered: a later revocation tells nobody.
    registry.revoke("T");
    EXPECT_EQ(told, 0);

    // Another token, or a ticket taken after the sign-out, is not affected.
    EXPECT_TRUE(registry.use(
        &other, "U", [&] { ++told; }, ticket.get()));
    auto later = registry.ticket();
    EXPECT_TRUE(registry.use(
        &owner, "T", [&] { ++told; }, later.get()));
    // Once registered, a sign-out reaches the connection.
    registry.revoke("T");
    EXPECT_EQ(told, 1);
    registry.revoke("U");
    EXPECT_EQ(told, 2);
}

TEST(SessionRegistryTest, ATicketOutlivingItsRegistryIsHarmless) {
    std::shared_ptr<const SessionRegistry::Ticket> ticket;
    {
        SessionRegistry registry;
        ticket = registry.ticket();
        registry.revoke("T");
    }
    ticket.reset();
}

// ---- the address a request comes from ----

TEST(ClientAddressTest, BehindATrustedProxyTheRightmostForwardedEntryCounts) {
    const std::string peer = "127.0.0.1";
    struct Case {
        std::optional<std::string_view> header;
        std::string trusted;
    };
    const std::vector<Case> cases = {
        {std::nullopt, peer},
        {"203.0.113.7", "203.0.113.7"},
        {"198.51.100.2, 203.0.113.7", "203.0.113.7"}, // the left one is the client's claim
        {"198.51.100.2,203.0.113.7 ", "203.0.113.7"},
        {"203.0.113.7:4711", "203.0.113.7"},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"203.0.113.7, unknown", peer},
        {"", peer},
        {"203.0.113.7,", peer},
        {"999.1.1.1", peer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientAddress(peer, c.header, true), c.trusted) << (c.header ? *c.header : "(none)");
        EXPECT_EQ(clientAddress(peer, c.header, false), peer) << "untrusted, the header is ignored";
    }
}

} // namespace
} // namespace lunvik::server
