#include "core/codec.h"
#include "core/view.h"
#include "server/accounts.h"
#include "server/store.h"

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

// The default of the sign-up and sign-in helpers. It has 13 characters, well above the minimum of
// six that sign-up asks for.
constexpr const char* password = "correct horse";

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        _path = std::filesystem::temp_directory_path() /
                ("lunvik-accounts-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// Everything in the database folder (main file, WAL and shared memory), as one byte string.
std::string allBytes(const std::filesystem::path& dir) {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // The files are joined in whatever order the directory lists them. Callers only search the
        // result for substrings, so the order does not matter.
        out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// The answer together with the thread that delivered it, so that the waiting helpers can tell a
// callback run by a worker from one run inside the call itself.
struct Reply {
    AuthResult result;
    std::thread::id thread;
};

// Starts an asynchronous call and hands back a future of its one answer.
template <typename Start> std::future<Reply> start(Start&& call) {
    // The promise is held by a shared pointer because a std::promise cannot be copied, while a
    // callback may have to be. The pointer also keeps it alive after this function has returned,
    // until the answer comes.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    // `call` runs here and is not kept, so what it captured by reference need only live until
    // start returns. A second answer would make set_value throw, and a callback dropped unanswered
    // would make the future's get() throw instead of hanging the test.
    call([promise](AuthResult r) { promise->set_value({std::move(r), std::this_thread::get_id()}); });
    return future;
}

class AccountsTest : public ::testing::Test {
protected:
    AccountsOptions options() const {
        AccountsOptions o;
        o.databaseFile = _dir.path() / "accounts.db";
        o.hashThreads = 2;
        o.throttle.slowAfter = 100;
        o.throttle.refuseAfter = 100;
        o.throttle.refuseAfterPerAddress = 100;
        return o;
    }

    std::future<Reply> startSignUp(Accounts& a, const std::string& email, const std::string& pw,
                                   const std::string& address = "10.0.0.1") {
        return start([&](AuthCallback cb) { a.signUp(email, pw, address, std::move(cb)); });
    }
    std::future<Reply> startSignIn(Accounts& a, const std::string& email, const std::string& pw,
                                   const std::string& address = "10.0.0.1") {
        return start([&](AuthCallback cb) { a.signIn(email, pw, address, std::move(cb)); });
    }
    AuthResult signUp(Accounts& a, const std::string& email, const std::string& pw = password) {
        auto reply = startSignUp(a, email, pw).get();
        EXPECT_NE(reply.thread, std::this_thread::get_id()) << "the callback ran inside the call";
        return reply.result;
    }
    AuthResult signIn(Accounts& a, const std::string& email, const std::string& pw = password,
                      const std::string& address = "10.0.0.1") {
        auto reply = startSignIn(a, email, pw, address).get();
        EXPECT_NE(reply.thread, std::this_thread::get_id()) << "the callback ran inside the call";
        return reply.result;
    }

    // Unwraps a success. A failure is recorded without ending the test, which goes on with an
    // empty outcome, so later expectations on the user or token may fail as a consequence of the
    // first one.
    static AuthOutcome ok(const AuthResult& r) {
        if (auto* f = std::get_if<Failure>(&r)) {
            ADD_FAILURE() << "unexpected failure " << f->code << ": " << f->message;
            return {};
        }
        return std::get<AuthOutcome>(r);
    }
    // Maps a success to "ok", so that one string comparison covers both cases and a mismatch
    // prints the code that came instead.
    static std::string code(const AuthResult& r) {
        auto* f = std::get_if<Failure>(&r);
        return f ? f->code : "ok";
    }

    TempDir _dir;
};

TEST_F(AccountsTest, SignUpThenSignInAndResume) {
    Accounts accounts(options());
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

TEST_F(AccountsTest, EmailIsUniqueRegardlessOfLetterCaseAndTheFirstAccountIsKept) {
    Accounts accounts(options());
    auto first = ok(signUp(accounts, "A@x.com"));
    auto second = signUp(accounts, "a@X.com", "another password");
    ASSERT_EQ(code(second), "ERROR_EMAIL_ALREADY_IN_USE");
    EXPECT_EQ(std::get<Failure>(second).message, "The email address is already in use by another account.");

    EXPECT_EQ(ok(signIn(accounts, "a@x.com")).user.uid, first.user.uid);
    EXPECT_EQ(code(signIn(accounts, "a@x.com", "another password")), "ERROR_INVALID_CREDENTIAL");
}

TEST_F(AccountsTest, PasswordLengthCountsCharactersNotBytes) {
    Accounts accounts(options());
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

TEST_F(AccountsTest, MalformedEmailsAreRefusedBySignUpAndSignIn) {
    Accounts accounts(options());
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

TEST_F(AccountsTest, WrongPasswordAndUnknownEmailAnswerAlike) {
    Accounts accounts(options());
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

TEST_F(AccountsTest, IdleSessionExpires) {
    auto o = options();
    o.sessionIdleLimit = std::chrono::hours(24);
    Accounts accounts(o);
    auto stale = ok(signUp(accounts, "ada@x.com"));
    auto fresh = ok(signIn(accounts, "ada@x.com"));

    // Age the first session by 25 hours behind the server's back.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(o.databaseFile.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE sessions SET last_used = last_used - ?2 WHERE token_hash = ?1",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // Rows are keyed by the SHA-256 of the token.
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(stale.token.data()), stale.token.size());
    sqlite3_bind_blob(stmt, 1, hash, sizeof hash, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 25 * 3600);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    EXPECT_EQ(code(accounts.resume(stale.token)), "ERROR_USER_TOKEN_EXPIRED");
    EXPECT_EQ(ok(accounts.resume(fresh.token)).user.uid, fresh.user.uid);
}

TEST_F(AccountsTest, ZeroIdleLimitExpiresEverySession) {
    auto o = options();
    o.sessionIdleLimit = std::chrono::hours(0);
    Accounts accounts(o);
    auto created = ok(signUp(accounts, "ada@x.com"));
    auto r = accounts.resume(created.token);
    ASSERT_EQ(code(r), "ERROR_USER_TOKEN_EXPIRED");
    EXPECT_EQ(std::get<Failure>(r).message,
              "The user's credential is no longer valid. The user must sign in again.");
}

TEST_F(AccountsTest, DatabaseHoldsNeitherTokenNorPassword) {
    auto o = options();
    std::string secret = "Zq7-unmistakable-password";
    std::string token;
    {
        Accounts accounts(o);
        token = ok(signUp(accounts, "ada@x.com", secret)).token;
        ok(signIn(accounts, "ada@x.com", secret));
        // Checked while the WAL still holds the fresh pages, and again after the checkpoint at close.
        auto bytes = allBytes(_dir.path());
        EXPECT_EQ(bytes.find(secret), std::string::npos);
        EXPECT_EQ(bytes.find(token), std::string::npos);
        EXPECT_NE(bytes.find("ada@x.com"), std::string::npos) << "the scan sees the stored rows";
    }
    auto bytes = allBytes(_dir.path());
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(o.databaseFile.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT password_hash FROM accounts", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    std::string hash = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(AccountsTest, UpdateProfileSetsAndClearsFields) {
    Accounts accounts(options());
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

TEST_F(AccountsTest, SessionsAndProfilesSurviveReopening) {
    AuthOutcome created;
    {
        Accounts accounts(options());
        created = ok(signUp(accounts, "ada@x.com"));
        (void)accounts.updateProfile(created.user.uid, {std::optional<std::string>("Ada"), std::nullopt});
    }
    Accounts reopened(options());
    auto expected = created.user;
    expected.displayName = "Ada";
    EXPECT_EQ(reopened.profile(created.user.uid), expected);
    EXPECT_EQ(ok(reopened.resume(created.token)).user, expected);
    EXPECT_EQ(code(signUp(reopened, "ADA@x.com")), "ERROR_EMAIL_ALREADY_IN_USE");
}

TEST_F(AccountsTest, OpeningAnUnusableFileThrows) {
    auto o = options();
    o.databaseFile = _dir.path() / "missing-folder" / "accounts.db";
    EXPECT_THROW(Accounts{o}, std::runtime_error);
}

TEST_F(AccountsTest, RepeatedFailuresLockTheAccountUntilASuccessClearsThem) {
    auto o = options();
    o.throttle.refuseAfter = 3;
    Accounts accounts(o);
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

TEST_F(AccountsTest, FailuresOutsideTheWindowAreForgotten) {
    auto o = options();
    o.throttle.refuseAfter = 2;
    o.throttle.refuseAfterPerAddress = 2;
    o.throttle.window = std::chrono::seconds(0); // every failure leaves the window at once
    Accounts accounts(o);
    ok(signUp(accounts, "ada@x.com"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(code(signIn(accounts, "ada@x.com", "wrong")), "ERROR_INVALID_CREDENTIAL");
    }
    ok(signIn(accounts, "ada@x.com"));
}

TEST_F(AccountsTest, RepeatedFailuresFromOneAddressLockThatAddress) {
    auto o = options();
    o.throttle.refuseAfterPerAddress = 3;
    Accounts accounts(o);
    ok(signUp(accounts, "ada@x.com"));
    // Unknown e-mails count as well: a sweep over many addresses is what this limit is for.
    for (const char* email : {"a1@x.com", "a2@x.com", "a3@x.com"}) {
        EXPECT_EQ(code(signIn(accounts, email, password, "192.0.2.7")), "ERROR_INVALID_CREDENTIAL");
    }
    EXPECT_EQ(code(signIn(accounts, "ada@x.com", password, "192.0.2.7")), "ERROR_TOO_MANY_REQUESTS");
    ok(signIn(accounts, "ada@x.com", password, "192.0.2.8"));
}

TEST_F(AccountsTest, SlowedRepliesStillArriveWithTheRightAnswer) {
    auto o = options();
    o.throttle.slowAfter = 1;
    o.throttle.refuseAfter = 10;
    o.throttle.maxDelay = std::chrono::milliseconds(20);
    Accounts accounts(o);
    ok(signUp(accounts, "ada@x.com"));
    EXPECT_EQ(code(signIn(accounts, "ada@x.com", "wrong 1")), "ERROR_INVALID_CREDENTIAL");
    EXPECT_EQ(code(signIn(accounts, "ada@x.com", "wrong 2")), "ERROR_INVALID_CREDENTIAL"); // delayed
    auto delayed = ok(signIn(accounts, "ada@x.com"));                                      // delayed
    EXPECT_EQ(ok(accounts.resume(delayed.token)).user, delayed.user);
}

TEST_F(AccountsTest, DestructionAnswersEveryPendingCallbackFirst) {
    auto o = options();
    o.hashThreads = 1;
    o.throttle.slowAfter = 0; // every sign-in reply waits 250 ms or more
    o.throttle.maxDelay = std::chrono::milliseconds(60'000);
    std::atomic<int> answered{0};
    std::atomic<int> calls{0};
    {
        Accounts accounts(o);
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

TEST_F(AccountsTest, FullHashQueueAnswersBusy) {
    auto o = options();
    o.hashThreads = 1;
    o.maxQueuedHashes = 1;
    Accounts accounts(o);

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

TEST_F(AccountsTest, ConcurrentSignUpsOfOneEmailCreateOneAccount) {
    Accounts accounts(options()); // two hashing threads: both pass the early check together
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

// ---- the document store's field index (here for want of a store test binary) ----

core::Query rangeQuery(std::string collection,
                       std::vector<std::tuple<std::string, core::FilterOp, core::Value>> filters,
                       std::optional<std::uint32_t> limit = std::nullopt) {
    core::Query q;
    q.collection = core::Path::parse(collection);
    for (auto& [field, op, value] : filters) {
        q.filters.push_back({field, op, std::move(value)});
    }
    q.limit = limit;
    return q;
}

void putJson(Store& store, const std::string& path, std::string_view json, std::uint64_t seq) {
    const core::Map data = core::codec::parseMap(json);
    store.put(core::Path::parse(path), data, core::codec::serializeMap(data), seq);
}

std::vector<std::string> viewIds(const core::Query& q, std::vector<core::Document> docs) {
    core::View view(q);
    view.reset(std::move(docs));
    std::vector<std::string> ids;
    for (const auto& d : view.results()) {
        ids.push_back(d.id + "=" + core::codec::serializeMap(*d.data));
    }
    return ids;
}

// Documents of every shape an e-mail field can take, then changed after they were indexed.
void seedPeople(Store& store) {
    store.beginGroup();
    const std::vector<std::pair<std::string, std::string>> people = {
        {"ali", R"({"email":"ali@x.test"})"},
        {"aliUpper", R"({"email":"Ali@x.test"})"},
        {"dotless", R"({"email":"alı@x.test"})"},
        {"sin", R"({"email":"şule@x.test"})"},
        {"ab", R"({"email":"ab"})"},
        {"abTop", "{\"email\":\"ab\xEF\xA3\xBF\"}"},
        {"abTopMore", "{\"email\":\"ab\xEF\xA3\xBFz\"}"},
        {"abEmoji", "{\"email\":\"ab\xF0\x9F\x98\x80\"}"},
        {"empty", R"({"email":""})"},
        {"none", R"({"displayName":"ab"})"},
        {"null", R"({"email":null})"},
        {"number", R"({"email":5})"},
        {"array", R"({"email":["ab"]})"},
        {"map", R"({"email":{"ab":"ab"}})"},
        {"laterNumber", R"({"email":"abc"})"},
        {"laterGone", R"({"email":"abd"})"},
        {"laterMoved", R"({"email":"zz"})"},
    };
    std::uint64_t seq = 0;
    for (const auto& [id, json] : people) {
        putJson(store, "users/" + id, json, ++seq);
    }
    putJson(store, "rooms/ab", R"({"email":"ab"})", ++seq);
    store.commitGroup();
    store.beginGroup();
    putJson(store, "users/laterNumber", R"({"email":7})", ++seq);
    store.erase(core::Path::parse("users/laterGone"));
    putJson(store, "users/laterMoved", R"({"email":"ab1","displayName":"x"})", ++seq);
    // A refused batch leaves no index row behind.
    store.beginBatch();
    putJson(store, "users/refused", R"({"email":"ab-refused"})", ++seq);
    store.rollbackBatch();
    store.commitGroup();
}

// The indexed load followed by the view gives what the whole collection followed by the view gives,
// and reads no document outside the range.
void expectIndexedLoadMatchesFullLoad(Store& store, const std::vector<std::string>& abIds) {
    using enum core::FilterOp;
    const std::string top = "\xEF\xA3\xBF";
    struct Row {
        std::string what;
        core::Query query;
        bool exact = true; // every filter is a string range on the indexed field
    };
    const std::vector<Row> rows = {
        {"an ASCII prefix",
         rangeQuery("users", {{"email", GreaterOrEqual, "ab"}, {"email", Less, "ab" + top}})},
        {"a prefix with a limit",
         rangeQuery("users", {{"email", GreaterOrEqual, "a"}, {"email", Less, "a" + top}}, 2)},
        {"a non-ASCII prefix",
         rangeQuery("users", {{"email", GreaterOrEqual, "alı"}, {"email", Less, "alı" + top}})},
        {"a prefix of a two-byte letter",
         rangeQuery("users", {{"email", GreaterOrEqual, "ş"}, {"email", Less, "ş" + top}})},
        {"upper case sorts first",
         rangeQuery("users", {{"email", GreaterOrEqual, "A"}, {"email", Less, "B"}})},
        {"the empty prefix", rangeQuery("users", {{"email", GreaterOrEqual, ""}, {"email", Less, top}})},
        {"a lower bound only", rangeQuery("users", {{"email", GreaterOrEqual, "ab"}})},
        {"an upper bound only", rangeQuery("users", {{"email", Less, "ab" + top}})},
        {"an empty range", rangeQuery("users", {{"email", GreaterOrEqual, "b"}, {"email", Less, "b"}})},
        {"crossed bounds", rangeQuery("users", {{"email", GreaterOrEqual, "c"}, {"email", Less, "b"}})},
        {"nothing in range",
         rangeQuery("users", {{"email", GreaterOrEqual, "q"}, {"email", Less, "q" + top}})},
        {"two lower bounds",
         rangeQuery("users", {{"email", GreaterOrEqual, "a"}, {"email", GreaterOrEqual, "ab"}})},
        {"a string and a number on the field",
         rangeQuery("users", {{"email", GreaterOrEqual, "ab"}, {"email", Less, 9}}), false},
        {"another field too",
         rangeQuery("users", {{"email", GreaterOrEqual, "ab"}, {"displayName", GreaterOrEqual, "x"}}), false},
    };
    for (const Row& row : rows) {
        auto candidates = store.rangeCandidates(row.query);
        ASSERT_TRUE(candidates.has_value()) << row.what;
        core::View view(row.query);
        view.reset(*candidates);
        if (row.exact) {
            EXPECT_EQ(candidates->size(), view.matchingCount()) << row.what << ": read outside the range";
        }
        EXPECT_EQ(viewIds(row.query, std::move(*candidates)),
                  viewIds(row.query, store.collection(row.query.collection)))
            << row.what;
    }
    // Where no index applies, nothing is offered: the caller reads the collection.
    EXPECT_FALSE(store.rangeCandidates(rangeQuery("users", {{"email", GreaterOrEqual, 1}})).has_value());
    EXPECT_FALSE(
        store.rangeCandidates(rangeQuery("users", {{"displayName", GreaterOrEqual, "a"}})).has_value());
    EXPECT_FALSE(store.rangeCandidates(rangeQuery("rooms", {{"email", GreaterOrEqual, "a"}})).has_value());
    EXPECT_FALSE(store.rangeCandidates(rangeQuery("users", {})).has_value());
    // The rows themselves, to be sure the comparison is not between two empty lists.
    auto ab = store.rangeCandidates(
        rangeQuery("users", {{"email", GreaterOrEqual, "ab"}, {"email", Less, "ab\xEF\xA3\xBF"}}));
    std::vector<std::string> ids;
    for (const auto& d : *ab) {
        ids.push_back(d.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, abIds);
}

TEST(FieldIndex, AnIndexedLoadGivesWhatTheFullLoadAndFilterGive) {
    TempDir dir;
    {
        Store store(dir.path() / "documents.sqlite");
        seedPeople(store);
        expectIndexedLoadMatchesFullLoad(store, {"ab", "laterMoved"});
    }
    // Reopened: the index is on disk with the documents.
    Store store(dir.path() / "documents.sqlite");
    expectIndexedLoadMatchesFullLoad(store, {"ab", "laterMoved"});
}

TEST(FieldIndex, AnOldDataFolderGetsItsIndexOnOpen) {
    TempDir dir;
    const auto file = dir.path() / "documents.sqlite";
    {
        // The schema before the index; its documents are written by a current store elsewhere.
        TempDir scratch;
        Store source(scratch.path() / "documents.sqlite");
        seedPeople(source);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        const std::string old =
            "CREATE TABLE documents (collection TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL,"
            " seq INTEGER NOT NULL, PRIMARY KEY (collection, id)) WITHOUT ROWID;"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
            "CREATE TABLE batches (uid TEXT NOT NULL, batch TEXT NOT NULL, seq INTEGER NOT NULL,"
            " seconds INTEGER NOT NULL, nanos INTEGER NOT NULL, PRIMARY KEY (uid, batch)) WITHOUT ROWID;"
            "INSERT INTO meta VALUES ('seq', 21); PRAGMA user_version=1;";
        ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "INSERT INTO documents VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr),
            SQLITE_OK);
        for (const std::string collection : {"users", "rooms"}) {
            for (const auto& d : source.collection(core::Path::parse(collection))) {
                const std::string json = core::codec::serializeMap(*d.data);
                sqlite3_bind_text(insert, 1, collection.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, d.id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 3, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(d.seq));
                ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
                sqlite3_reset(insert);
            }
        }
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    {
        Store store(file);
        EXPECT_EQ(store.lastSeq(), 21u);
        expectIndexedLoadMatchesFullLoad(store, {"ab", "laterMoved"});
        // Writes after the migration keep the index in step.
        store.beginGroup();
        putJson(store, "users/new", R"({"email":"ab2"})", 22);
        store.erase(core::Path::parse("users/ab"));
        store.commitGroup();
        expectIndexedLoadMatchesFullLoad(store, {"laterMoved", "new"});
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'schema'", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(s, 0), 2);
    sqlite3_finalize(s);
    sqlite3_close(db);
    // Opened again, nothing is built twice and the answers stay the same.
    Store again(file);
    auto rows =
        again.rangeCandidates(rangeQuery("users", {{"email", core::FilterOp::GreaterOrEqual, "ab"},
                                                   {"email", core::FilterOp::Less, "ab\xEF\xA3\xBF"}}));
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> ids;
    for (const auto& d : *rows) {
        ids.push_back(d.id);
    }
    std::sort(ids.begin(), ids.end());
    // "ab" + U+F8FF is the upper bound itself, so outside the range.
    EXPECT_EQ(ids, (std::vector<std::string>{"laterMoved", "new"}));
}

} // namespace
} // namespace lunvik::server
