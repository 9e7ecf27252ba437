// Accounts over the wire: sign-up, sign-in, refusals with their raw codes, profiles, sessions and
// their expiry, sign-in and sign-up throttling.
#include "support/cloud_fixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <vector>

namespace lunvik::test {
namespace {

namespace json = boost::json;

std::string accountError(const json::object& reply) {
    return errorCode(reply);
}

std::string errorDetails(const json::object& reply) {
    const auto* error = reply.if_contains("error");
    if (error == nullptr) {
        return {};
    }
    const auto* details = error->as_object().if_contains("details");
    return details != nullptr && details->is_string() ? std::string(details->as_string()) : std::string();
}

bool isSessionToken(const std::string& token) {
    return std::regex_match(token, std::regex("[0-9a-f]{64}"));
}

class CloudAccounts : public CloudTest {};

TEST_F(CloudAccounts, SignUpThenSignInOnAnotherConnection) {
    WsClient first = connect();
    const std::string email = uniqueEmail("fresh");
    const Account created = first.signUp(email, std::string(kPassword));
    EXPECT_FALSE(created.uid.empty());
    EXPECT_TRUE(isSessionToken(created.token)) << created.token;
    EXPECT_EQ(str(created.user.at("email")), email);
    EXPECT_TRUE(created.user.at("displayName").is_null());
    EXPECT_TRUE(created.user.at("photoURL").is_null());

    WsClient second = connect();
    const Account signedIn = second.signIn(email, std::string(kPassword));
    EXPECT_EQ(signedIn.uid, created.uid);
    EXPECT_TRUE(isSessionToken(signedIn.token));
    EXPECT_NE(signedIn.token, created.token) << "each sign-in opens its own session";

    // Both sessions stand.
    WsClient third = connect();
    EXPECT_EQ(str(third.resume(created.token).at("uid")), created.uid);
    WsClient fourth = connect();
    EXPECT_EQ(str(fourth.resume(signedIn.token).at("uid")), created.uid);
}

TEST_F(CloudAccounts, WrongPasswordOrUnknownEmailIsAnInvalidCredential) {
    WsClient client = connect();
    const Account account = signUpNew(client, "victim");
    struct Case {
        const char* what;
        std::string email;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"wrong password", account.email, "not-the-password"},
        {"unknown e-mail", uniqueEmail("nobody"), std::string(kPassword)},
    };
    for (const auto& c : cases) {
        WsClient other = connect();
        const auto reply = other.call("signIn", {{"email", c.email}, {"password", c.password}});
        EXPECT_EQ(accountError(reply), "ERROR_INVALID_CREDENTIAL") << c.what << ": " << toText(reply);
        EXPECT_EQ(errorDetails(reply), "INVALID_LOGIN_CREDENTIALS") << c.what << ": " << toText(reply);
        // The connection is not signed in after a refusal.
        const auto commit = other.commit(uniqueBatchId(), {setWrite("users/" + account.uid, {{"x", 1}})});
        EXPECT_EQ(errorCode(commit), "unauthenticated") << c.what << ": " << toText(commit);
    }
}

TEST_F(CloudAccounts, SignUpRefusals) {
    WsClient client = connect();
    const std::string taken = "Taken." + uniqueEmail("case");
    (void)client.signUp(taken, std::string(kPassword));
    std::string upper = taken;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string lower = taken;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    struct Case {
        std::string email;
        std::string password;
        std::string code;
    };
    const std::vector<Case> cases = {
        {taken, std::string(kPassword), "ERROR_EMAIL_ALREADY_IN_USE"},
        {upper, std::string(kPassword), "ERROR_EMAIL_ALREADY_IN_USE"},
        {lower, std::string(kPassword), "ERROR_EMAIL_ALREADY_IN_USE"},
        {uniqueEmail("weak"), "12345", "ERROR_WEAK_PASSWORD"},
        {uniqueEmail("weak"), "", "ERROR_WEAK_PASSWORD"},
        {"plainaddress", std::string(kPassword), "ERROR_INVALID_EMAIL"},
        {"@example.test", std::string(kPassword), "ERROR_INVALID_EMAIL"},
        {"someone@", std::string(kPassword), "ERROR_INVALID_EMAIL"},
        {"", std::string(kPassword), "ERROR_INVALID_EMAIL"},
    };
    for (const auto& c : cases) {
        WsClient other = connect();
        const auto reply = other.call("signUp", {{"email", c.email}, {"password", c.password}});
        EXPECT_EQ(accountError(reply), c.code) << "e-mail \"" << c.email << "\": " << toText(reply);
        const auto* error = reply.if_contains("error");
        if (error != nullptr) {
            EXPECT_FALSE(error->at("message").as_string().empty()) << toText(reply);
        }
        // Nothing was created: the connection is not signed in.
        const auto commit = other.commit(uniqueBatchId(), {setWrite("users/x", {{"x", 1}})});
        EXPECT_EQ(errorCode(commit), "unauthenticated") << toText(commit);
    }
    // Six characters are enough.
    WsClient other = connect();
    EXPECT_NO_THROW((void)other.signUp(uniqueEmail("six"), "123456"));
}

TEST_F(CloudAccounts, UpdateProfileChangesWhatResumeAndLaterRepliesShow) {
    WsClient client = connect();
    const Account account = signUpNew(client, "profile");

    auto reply = client.call("updateProfile",
                             {{"displayName", "Ayşe Yılmaz"}, {"photoURL", "https://img.test/a.png"}});
    const auto& user = resultOf(reply).at("user").as_object();
    EXPECT_EQ(str(user.at("uid")), account.uid);
    EXPECT_EQ(user.at("displayName"), "Ayşe Yılmaz");
    EXPECT_EQ(user.at("photoURL"), "https://img.test/a.png");
    EXPECT_EQ(str(user.at("email")), account.email);

    // A field left out stays; a null clears.
    reply = client.call("updateProfile", {{"displayName", nullptr}});
    const auto& cleared = resultOf(reply).at("user").as_object();
    EXPECT_TRUE(cleared.at("displayName").is_null()) << toText(reply);
    EXPECT_EQ(cleared.at("photoURL"), "https://img.test/a.png");

    WsClient later = connect();
    const auto resumed = later.resume(account.token);
    EXPECT_TRUE(resumed.at("displayName").is_null());
    EXPECT_EQ(resumed.at("photoURL"), "https://img.test/a.png");

    reply = client.call("updateProfile", {{"displayName", 7}});
    EXPECT_EQ(errorCode(reply), "invalid-argument") << toText(reply);
}

// PostgreSQL's text cannot hold U+0000: both storages refuse it alike, and the profile stays.
TEST_F(CloudAccounts, AProfileFieldWithANulCharacterIsRefusedAndThePreviousOneStays) {
    WsClient client = connect();
    const Account account = signUpNew(client, "nul");
    ASSERT_EQ(errorCode(client.call("updateProfile", {{"displayName", "Ayşe"}, {"photoURL", "https://img.test/a"}})),
              "");
    using namespace std::string_literals;
    struct Case {
        const char* field;
        std::string value;
        std::string message;
    };
    for (const Case& c : {Case{"displayName", "Ay\0şe"s, "The display name holds a NUL character."},
                          Case{"photoURL", "https://img.test/\0"s, "The photo URL holds a NUL character."}}) {
        SCOPED_TRACE(c.field);
        const auto reply = client.call("updateProfile", {{c.field, c.value}});
        EXPECT_EQ(errorCode(reply), "invalid-argument") << toText(reply);
        EXPECT_EQ(str(reply.at("error").at("message")), c.message) << toText(reply);
    }
    WsClient later = connect();
    const auto resumed = later.resume(account.token);
    EXPECT_EQ(resumed.at("displayName"), "Ayşe");
    EXPECT_EQ(resumed.at("photoURL"), "https://img.test/a");
}

TEST_F(CloudAccounts, ProfileAndSignOutNeedASignedInConnection) {
    WsClient client = connect();
    for (const char* op : {"updateProfile", "signOut"}) {
        json::object fields;
        if (std::string_view(op) == "updateProfile") {
            fields["displayName"] = "Nobody";
        }
        const auto reply = client.call(op, fields);
        EXPECT_EQ(accountError(reply), "ERROR_REQUIRES_RECENT_LOGIN") << op << ": " << toText(reply);
    }
}

TEST_F(CloudAccounts, SignOutRevokesOnlyItsOwnToken) {
    WsClient client = connect();
    const Account account = signUpNew(client, "signout");
    WsClient otherDevice = connect();
    const Account otherSession = otherDevice.signIn(account.email, std::string(kPassword));

    const auto reply = client.call("signOut");
    EXPECT_TRUE(resultOf(reply).empty()) << toText(reply);
    const auto commit = client.commit(uniqueBatchId(), {setWrite("users/" + account.uid, {{"x", 1}})});
    EXPECT_EQ(errorCode(commit), "unauthenticated") << toText(commit);

    WsClient again = connect();
    const auto resumed = again.call("resume", {{"token", account.token}});
    EXPECT_EQ(accountError(resumed), "ERROR_USER_TOKEN_EXPIRED") << toText(resumed);

    WsClient stillIn = connect();
    EXPECT_EQ(str(stillIn.resume(otherSession.token).at("uid")), account.uid);
}

TEST_F(CloudAccounts, ResumeOnANewConnectionSignsItIn) {
    WsClient client = connect();
    const Account account = signUpNew(client, "resume");
    client.close();

    WsClient next = connect();
    EXPECT_EQ(str(next.resume(account.token).at("uid")), account.uid);
    const auto commit = next.commit(uniqueBatchId(), {setWrite("users/" + account.uid, {{"resumed", true}})});
    EXPECT_EQ(errorCode(commit), "") << toText(commit);
    EXPECT_EQ(readData(next, "users/" + account.uid).at("resumed"), true);

    for (const std::string& token : {std::string(64, '0'), std::string("not-a-token"), std::string()}) {
        WsClient stranger = connect();
        const auto reply = stranger.call("resume", {{"token", token}});
        EXPECT_EQ(accountError(reply), "ERROR_USER_TOKEN_EXPIRED")
            << "token \"" << token << "\": " << toText(reply);
    }
}

TEST_F(CloudAccounts, SigningOutEndsTheSessionOnEveryConnectionThatUsesIt) {
    WsClient first = connect();
    const Account account = registerNew(first, "everywhere");
    WsClient second = connect();
    (void)second.resume(account.token);
    WsClient otherSession = connect();
    (void)otherSession.signIn(account.email, std::string(kPassword));
    const auto snapshot = second.listen(7, {{"collection", "users"}});
    ASSERT_EQ(str(snapshot.at("event")), "snapshot");

    (void)resultOf(first.call("signOut"));
    const auto ended = second.awaitEvent(7);
    EXPECT_EQ(str(ended.at("event")), "targetError") << toText(ended);
    EXPECT_EQ(str(ended.at("error").at("code")), "unauthenticated");
    EXPECT_EQ(errorCode(second.commit(uniqueBatchId(), {setWrite("users/" + account.uid, {{"x", 1}})})),
              "unauthenticated");
    EXPECT_EQ(errorCode(second.call("listen", {{"target", 8}, {"query", {{"collection", "users"}}}})),
              "unauthenticated");
    // Another session of the same account is not this one: it goes on.
    EXPECT_EQ(errorCode(otherSession.commit(uniqueBatchId(), {setWrite("users/" + account.uid, {{"x", 2}})})),
              "");
}

// Sign-in refused after three failures; replies are not slowed before that, to keep the test quick.
class CloudSignInThrottle : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--signin-slow-after", "100", "--signin-refuse-after", "3",
                             "--signin-lockout",    "60"};
        startServer(options);
    }
};

TEST_F(CloudSignInThrottle, RefusesEvenTheRightPasswordAfterRepeatedFailures) {
    WsClient client = connect();
    const Account target = signUpNew(client, "throttled");
    const Account bystander = signUpNew(client, "bystander");

    WsClient attacker = connect();
    for (int i = 0; i < 3; ++i) {
        const auto reply =
            attacker.call("signIn", {{"email", target.email}, {"password", "guess-" + std::to_string(i)}});
        EXPECT_EQ(accountError(reply), "ERROR_INVALID_CREDENTIAL")
            << "attempt " << i << ": " << toText(reply);
    }
    const auto refused =
        attacker.call("signIn", {{"email", target.email}, {"password", std::string(kPassword)}});
    EXPECT_EQ(accountError(refused), "ERROR_TOO_MANY_REQUESTS") << toText(refused);
    const auto commit = attacker.commit(uniqueBatchId(), {setWrite("users/" + target.uid, {{"x", 1}})});
    EXPECT_EQ(errorCode(commit), "unauthenticated")
        << "a refused sign-in signs nobody in: " << toText(commit);

    // The lockout is of that e-mail: another account still signs in, and the locked one keeps its
    // existing sessions.
    WsClient other = connect();
    EXPECT_EQ(other.signIn(bystander.email, std::string(kPassword)).uid, bystander.uid);
    WsClient owner = connect();
    EXPECT_EQ(str(owner.resume(target.token).at("uid")), target.uid);
}

TEST_F(CloudSignInThrottle, GuessesInFlightCountSoTheRightPasswordSentAlongsideIsRefused) {
    WsClient client = connect();
    const Account target = signUpNew(client, "inflight");
    // As many wrong guesses as the limit, all sent before any is answered.
    std::vector<WsClient> guessers;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        guessers.push_back(connect());
        ids.push_back(guessers.back().request(
            "signIn", {{"email", target.email}, {"password", "wrong-" + std::to_string(i)}}));
    }
    std::this_thread::sleep_for(30ms); // they have arrived; their hashes may still run
    WsClient right = connect();
    const auto refused =
        right.call("signIn", {{"email", target.email}, {"password", std::string(kPassword)}});
    EXPECT_EQ(accountError(refused), "ERROR_TOO_MANY_REQUESTS")
        << "no more guesses than the limit are ever checked: " << toText(refused);
    for (std::size_t i = 0; i < guessers.size(); ++i) {
        EXPECT_EQ(accountError(guessers[i].awaitReply(ids[i])), "ERROR_INVALID_CREDENTIAL");
    }
}

// A short lockout, to see what follows it.
class CloudSignInLockoutEnds : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--signin-slow-after", "100", "--signin-refuse-after", "3",
                             "--signin-lockout",    "1"};
        startServer(options);
    }
};

TEST_F(CloudSignInLockoutEnds, AfterTheLockoutOneWrongGuessDoesNotLockTheOwnerOutAgain) {
    WsClient client = connect();
    const Account target = signUpNew(client, "lockout");
    WsClient attacker = connect();
    for (int i = 0; i < 3; ++i) {
        (void)attacker.call("signIn", {{"email", target.email}, {"password", "guess-" + std::to_string(i)}});
    }
    EXPECT_EQ(accountError(
                  attacker.call("signIn", {{"email", target.email}, {"password", std::string(kPassword)}})),
              "ERROR_TOO_MANY_REQUESTS");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(accountError(attacker.call("signIn", {{"email", target.email}, {"password", "one-more"}})),
              "ERROR_INVALID_CREDENTIAL")
        << "the guess after the lockout is checked";
    WsClient owner = connect();
    EXPECT_EQ(owner.signIn(target.email, std::string(kPassword)).uid, target.uid)
        << "counting starts afresh after a lockout";
}

// ---- per client address ----

// A suite whose clients say where they come from, as a proxy in front of the server would.
class CloudByAddress : public CloudTest {
protected:
    static WsClient connectFrom(const std::string& forwardedFor) {
        WsClient client;
        client.setHandshakeHeader("X-Forwarded-For", forwardedFor);
        client.connect(server().host(), server().port());
        return client;
    }
    static json::object signUpCall(WsClient& client) {
        return client.call("signUp",
                           {{"email", uniqueEmail("by-address")}, {"password", std::string(kPassword)}});
    }
};

class CloudBehindProxy : public CloudByAddress {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--behind-tls-proxy",
                             "--signin-address-slow-after",
                             "5",
                             "--signin-address-max-delay",
                             "300",
                             "--signups-per-address",
                             "2"};
        startServer(options);
    }
};

TEST_F(CloudBehindProxy, FiftyFailedSignInsFromOneAddressSlowItButTheOwnerStillSignsIn) {
    WsClient home = connectFrom("198.51.100.10");
    const Account owner = signUpNew(home, "owner");

    // Made-up e-mails from one address, four connections at once.
    std::vector<std::string> emails;
    for (int i = 0; i < 50; ++i) {
        emails.push_back(uniqueEmail("made-up"));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> guessers;
    for (int c = 0; c < 4; ++c) {
        guessers.emplace_back([&, c] {
            try {
                WsClient guesser = connectFrom("203.0.113.7");
                for (std::size_t i = static_cast<std::size_t>(c); i < emails.size(); i += 4) {
                    const auto reply =
                        guesser.call("signIn", {{"email", emails[i]}, {"password", "guess"}}, 60s);
                    if (accountError(reply) == "ERROR_INVALID_CREDENTIAL") {
                        ++wrong;
                    }
                }
            } catch (const std::exception&) {
                // counted as not answered
            }
        });
    }
    for (auto& t : guessers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 50) << "every guess is checked, none refused";

    // Someone else behind that address: let in, after the address's wait.
    WsClient shared = connectFrom("203.0.113.7");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shared.signIn(owner.email, std::string(kPassword)).uid, owner.uid);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the address is slowed";
    // Elsewhere, no wait at all.
    WsClient away = connectFrom("198.51.100.11");
    EXPECT_EQ(away.signIn(owner.email, std::string(kPassword)).uid, owner.uid);
}

TEST_F(CloudBehindProxy, TheForwardedAddressCountsAndOnlyTheEntryOurProxyAdded) {
    // The proxy appends the address it saw; what a client wrote before that is its own claim.
    WsClient first = connectFrom("192.0.2.50, 198.51.100.1");
    (void)signUpNew(first, "forwarded");
    (void)signUpNew(first, "forwarded");
    const auto refused = signUpCall(first);
    EXPECT_EQ(accountError(refused), "ERROR_TOO_MANY_REQUESTS") << toText(refused);

    WsClient spoofer = connectFrom("198.51.100.2, 198.51.100.1");
    EXPECT_EQ(accountError(signUpCall(spoofer)), "ERROR_TOO_MANY_REQUESTS") << "a left entry is not believed";
    WsClient second = connectFrom("192.0.2.50, 198.51.100.2");
    EXPECT_EQ(accountError(signUpCall(second)), "") << "another client behind the proxy is counted apart";
}

class CloudSignUpThrottle : public CloudByAddress {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--signups-per-address", "2"};
        startServer(options);
    }
};

TEST_F(CloudSignUpThrottle, SignUpsFromOneAddressAreLimitedAndAForwardedHeaderIsIgnored) {
    // Without --behind-tls-proxy the header is anyone's to write: every client here is 127.0.0.1.
    WsClient first = connectFrom("198.51.100.1");
    const Account account = signUpNew(first, "limited");
    (void)signUpNew(first, "limited");
    WsClient second = connectFrom("198.51.100.2");
    const auto refused = signUpCall(second);
    ASSERT_EQ(accountError(refused), "ERROR_TOO_MANY_REQUESTS") << toText(refused);
    EXPECT_EQ(str(refused.at("error").at("message")),
              "Too many accounts have been created from this address. Try again later.");
    const auto commit = second.commit(uniqueBatchId(), {setWrite("users/x", {{"x", 1}})});
    EXPECT_EQ(errorCode(commit), "unauthenticated") << "a refused sign-up signs nobody in";
    // Signing in is not limited by it.
    WsClient third = connect();
    EXPECT_EQ(third.signIn(account.email, std::string(kPassword)).uid, account.uid);
}

// No sign-up limit per address (the harness's default), so that only the hashing capacity is tested.
class CloudSignUpFlood : public CloudTest {};

TEST_F(CloudSignUpFlood, SignInsSucceedDuringASignUpFlood) {
    WsClient home = connect();
    const Account owner = signUpNew(home, "flooded");

    // 80 connections, each with a sign-up always pending: more than the whole hash queue.
    std::atomic<bool> stop{false};
    std::atomic<int> created{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 8; ++t) {
        flood.emplace_back([&, t] {
            try {
                std::vector<WsClient> clients;
                for (int c = 0; c < 10; ++c) {
                    clients.push_back(connect());
                }
                for (int n = 0; !stop; ++n) {
                    std::vector<std::int64_t> ids;
                    for (std::size_t c = 0; c < clients.size(); ++c) {
                        const std::string email = "flood." + std::to_string(t) + "." + std::to_string(c) +
                                                  "." + std::to_string(n) + "@example.test";
                        ids.push_back(clients[c].request(
                            "signUp", {{"email", email}, {"password", std::string(kPassword)}}));
                    }
                    for (std::size_t c = 0; c < clients.size(); ++c) {
                        const std::string code = accountError(clients[c].awaitReply(ids[c], 60s));
                        ++(code.empty() ? created : busy);
                    }
                }
            } catch (const std::exception&) {
                stop = true;
            }
        });
    }
    // Until the flood's sign-ups are being refused: the queue is as full as they can make it.
    for (int i = 0; i < 1000 && busy == 0 && !stop; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> outcomes;
    for (int i = 0; i < 10; ++i) {
        WsClient client = connect();
        const auto reply =
            client.call("signIn", {{"email", owner.email}, {"password", std::string(kPassword)}});
        outcomes.push_back(accountError(reply));
    }
    stop = true;
    for (auto& t : flood) {
        t.join();
    }
    EXPECT_GT(busy.load(), 0) << "the flood filled what sign-ups may take of the queue";
    EXPECT_GT(created.load(), 0);
    EXPECT_EQ(outcomes, std::vector<std::string>(10, "")) << "every sign-in of the owner succeeds";
}

// ---- sessions that outlast their idle limit on an open connection ----

class CloudSessionExpiry : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--session-idle-limit", "4"};
        startServer(options);
    }
};

TEST_F(CloudSessionExpiry, AnIdleConnectionIsSignedOutWhenItsSessionExpires) {
    WsClient client = connect();
    const Account account = registerNew(client, "idle");
    const auto snapshot = client.listen(3, {{"collection", "users"}});
    ASSERT_EQ(str(snapshot.at("event")), "snapshot");

    // Nothing more is asked: the session expires while the connection stays open.
    const auto ended = client.awaitEvent(3, 20s);
    EXPECT_EQ(str(ended.at("event")), "targetError") << toText(ended);
    EXPECT_EQ(str(ended.at("error").at("code")), "unauthenticated");
    EXPECT_EQ(errorCode(client.commit(uniqueBatchId(), {setWrite("users/" + account.uid, {{"x", 1}})})),
              "unauthenticated");
    WsClient later = connect();
    EXPECT_EQ(accountError(later.call("resume", {{"token", account.token}})), "ERROR_USER_TOKEN_EXPIRED");
}

TEST_F(CloudSessionExpiry, AConnectionInUseKeepsItsSessionPastTheIdleLimit) {
    WsClient client = connect();
    const Account account = registerNew(client, "busy");
    const auto until = std::chrono::steady_clock::now() + 7s;
    int commits = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto reply =
            client.commit(uniqueBatchId(), {setWrite("users/" + account.uid, {{"n", commits}})});
        ASSERT_EQ(errorCode(reply), "") << "commit " << commits << ": " << toText(reply);
        ++commits;
        std::this_thread::sleep_for(250ms);
    }
    WsClient other = connect();
    EXPECT_EQ(str(other.resume(account.token).at("uid")), account.uid);
}

} // namespace
} // namespace lunvik::test
