// The authentication client against a real lunvik-cloud: the state stream, the current user, the
// results and the failure texts the screens rely on.
#include "platform/services/cloud_client.h"
#include "qt_support/settled.h"
#include "qt_support/wait_until.h"
#include "support/cloud_fixture.h"

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <vector>

namespace lunvik::services {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using cloud::SessionUser;

// The length is passed along with the data, so the conversion doesn't look for a terminating zero.
const QString kPassword = QString::fromLatin1(test::kPassword.data(), qsizetype(test::kPassword.size()));

using test::run;
using test::start;

// Turns a creation task into one without a value, so it fits where a Task<void> is expected, as in
// the failure table below. Only the credential is dropped: a failure thrown by the inner task
// leaves through co_await and still reaches whoever runs this one.
QCoro::Task<void> withoutResult(QCoro::Task<cloud::UserCredential> task) {
    (void)co_await task;
}

// Every event of one subscription, in order.
struct Recorder {
    // std::nullopt stands for signed out. Members go in reverse order, so the context and the
    // subscription end before the list their callback writes to.
    std::vector<std::optional<SessionUser>> events;
    cloud::Subscription subscription;
    // On the heap so that a test can destroy the context alone and still read the events recorded
    // up to then.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();

    // The callback keeps the address of this recorder, so a recorder must stay where it is for as
    // long as its subscription can deliver.
    void subscribe(AuthClient& auth) {
        subscription = auth.authStateChanges(
            context.get(), [this](std::optional<SessionUser> user) { events.push_back(std::move(user)); });
    }
    // True for n events or more, which suits waiting. A surplus event passes here, so the tests
    // that care compare the exact size afterwards.
    [[nodiscard]] bool has(std::size_t n) const { return events.size() >= n; }
};

QString newEmail(std::string_view prefix) {
    return QString::fromStdString(test::uniqueEmail(prefix));
}

class AuthClientTest : public test::CloudTest {
protected:
    static QUrl url() { return QUrl(QString::fromStdString("ws://" + address() + "/v1/ws")); }
    // Each call gives a client with a connection and a sign-in of its own, so a test can have two
    // accounts, or one account twice, at the same time.
    static std::unique_ptr<CloudClient> newClient() { return std::make_unique<CloudClient>(url()); }

    // A new account, signed in on `auth`.
    static SessionUser createAccount(AuthClient& auth, const QString& email) {
        auto created = run(auth.createUserWithEmailAndPassword(email, kPassword));
        // ASSERT macros return void and can't be used in a function that gives a user. The failure
        // is recorded here instead, and the caller goes on with an empty user whose uid is empty.
        if (!created.value || !created.value->user) {
            ADD_FAILURE() << "could not create " << email.toStdString() << ": "
                          << created.error.value_or("?");
            return {};
        }
        return *created.value->user;
    }
};

// Four events are expected in all: signed out at the start, the created user, signed out again,
// and the user signed in again. Each step waits for its own event before the next one begins, so
// the index of an event tells which step caused it.
TEST_F(AuthClientTest, StreamStartsWithThePresentStateThenOneEventPerChange) {
    auto client = newClient();
    AuthClient& auth = client->auth();
    Recorder stream;
    stream.subscribe(auth);
    EXPECT_TRUE(stream.events.empty()) << "the present state must come after the call returns";
    ASSERT_TRUE(waitUntil([&] { return stream.has(1); }));
    EXPECT_EQ(stream.events[0], std::nullopt) << "a run starts signed out";

    const QString email = newEmail("stream");
    const SessionUser created = createAccount(auth, email);
    ASSERT_TRUE(waitUntil([&] { return stream.has(2); }));
    ASSERT_TRUE(stream.events[1].has_value());
    // The whole user is compared here, not just the uid: the stream and the result of the creation
    // must agree.
    EXPECT_EQ(*stream.events[1], created);
    EXPECT_EQ(stream.events[1]->email, email);
    EXPECT_FALSE(created.uid.isEmpty());

    ASSERT_FALSE(run(auth.signOut()).error);
    ASSERT_TRUE(waitUntil([&] { return stream.has(3); }));
    EXPECT_EQ(stream.events[2], std::nullopt);
    EXPECT_EQ(auth.currentUser(), std::nullopt);

    const auto signedIn = run(auth.signInWithEmailAndPassword(email, kPassword));
    // gtest evaluates the streamed text only when the check fails, so the error is dereferenced
    // only when there is one. The same holds for the sign-out checks further down.
    ASSERT_FALSE(signedIn.error) << *signedIn.error;
    ASSERT_TRUE(waitUntil([&] { return stream.has(4); }));
    ASSERT_TRUE(stream.events[3].has_value());
    EXPECT_EQ(stream.events[3]->uid, created.uid);
    EXPECT_EQ(auth.currentUser(), stream.events[3]);

    // A profile change is no state change; and after a full round trip anything late would be here.
    ASSERT_FALSE(run(auth.updateDisplayName(QStringLiteral("Deniz"))).error);
    EXPECT_EQ(stream.events.size(), 4u);
}

// Both recorders join after the account was made, so their first event has to be the user and not
// the signed-out state a fresh client starts with.
TEST_F(AuthClientTest, EverySubscriberGetsThePresentUserFirstThenEveryEvent) {
    auto client = newClient();
    AuthClient& auth = client->auth();
    const QString email = newEmail("late");
    const SessionUser user = createAccount(auth, email);

    Recorder first;
    Recorder second;
    first.subscribe(auth);
    second.subscribe(auth);
    ASSERT_TRUE(waitUntil([&] { return first.has(1) && second.has(1); }));
    for (const Recorder* r : {&first, &second}) {
        ASSERT_TRUE(r->events[0].has_value());
        EXPECT_EQ(r->events[0]->uid, user.uid);
    }

    // Nothing waits for events between these two calls. The sign-out and the sign-in must still
    // arrive as two events; were they merged into the latest state, each recorder would stop at
    // two and the wait for three would fail.
    ASSERT_FALSE(run(auth.signOut()).error);
    ASSERT_FALSE(run(auth.signInWithEmailAndPassword(email, kPassword)).error);
    ASSERT_TRUE(waitUntil([&] { return first.has(3) && second.has(3); }));
    EXPECT_EQ(first.events, second.events);
    EXPECT_EQ(first.events[1], std::nullopt);
    ASSERT_TRUE(first.events[2].has_value());
    EXPECT_EQ(first.events[2]->uid, user.uid);
}

TEST_F(AuthClientTest, CreationResultKeepsItsValuesWhileTheCurrentUserFollowsUpdates) {
    auto client = newClient();
    AuthClient& auth = client->auth();
    const QString email = newEmail("profile");
    auto created = run(auth.createUserWithEmailAndPassword(email, kPassword));
    ASSERT_TRUE(created.value) << created.error.value_or("");
    // Held across both updates to show that a result is a picture of its moment and doesn't follow
    // the current user.
    const cloud::UserCredential credential = *created.value;
    ASSERT_TRUE(credential.user.has_value());
    EXPECT_EQ(credential.user->email, email);
    EXPECT_EQ(credential.user->displayName, std::nullopt);
    EXPECT_EQ(credential.user->photoURL, std::nullopt);

    const QString name = QStringLiteral("Ayşe Yılmaz");
    // Letters outside ASCII in both values check that text comes back from the server unchanged,
    // in the address as well as in the name.
    const QString photo = QStringLiteral("https://example.test/ayşe.png");
    ASSERT_FALSE(run(auth.updateDisplayName(name)).error);
    // Sent after the name and carrying only the photo: the checks on both fields then show that
    // one update leaves the other's field alone.
    ASSERT_FALSE(run(auth.updatePhotoURL(photo)).error);

    const auto current = auth.currentUser();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->uid, credential.user->uid);
    EXPECT_EQ(current->displayName, name);
    EXPECT_EQ(current->photoURL, photo);
    EXPECT_EQ(credential.user->displayName, std::nullopt) << "an earlier result keeps its values";

    // The server holds the new profile: another client signing in sees it.
    auto other = newClient();
    ASSERT_FALSE(run(other->auth().signInWithEmailAndPassword(email, kPassword)).error);
    ASSERT_TRUE(other->auth().currentUser().has_value());
    EXPECT_EQ(other->auth().currentUser()->displayName, name);
    EXPECT_EQ(other->auth().currentUser()->photoURL, photo);
}

TEST_F(AuthClientTest, FailuresCarryTheirTextAndChangeNothing) {
    // The taken address is registered through a client of its own, so the client under test has
    // only ever been signed in as its own account.
    auto owner = newClient();
    const QString taken = newEmail("taken");
    (void)createAccount(owner->auth(), taken);

    auto client = newClient();
    AuthClient& auth = client->auth();
    const SessionUser me = createAccount(auth, newEmail("me"));
    Recorder stream;
    stream.subscribe(auth);
    ASSERT_TRUE(waitUntil([&] { return stream.has(1); }));

    struct Case {
        const char* name;
        // A function and not a task, because a QCoro task starts running as soon as it is made.
        // Tasks stored in the table would all run at once, before the loop could check the state
        // after each one.
        std::function<QCoro::Task<void>()> attempt;
        std::string text;
    };
    // The first two cases expect the same text on purpose: a wrong password and an unknown address
    // can't be told apart by the caller. The lambdas hold `auth` and `taken` by reference, so both
    // must outlive the table.
    const std::vector<Case> cases = {
        {"wrong password",
         [&] { return auth.signInWithEmailAndPassword(taken, QStringLiteral("not-the-password")); },
         "[lunvik_auth/INVALID_LOGIN_CREDENTIALS] The supplied auth credential is incorrect, malformed or "
         "has expired."},
        {"unknown e-mail", [&] { return auth.signInWithEmailAndPassword(newEmail("nobody"), kPassword); },
         "[lunvik_auth/INVALID_LOGIN_CREDENTIALS] The supplied auth credential is incorrect, malformed or "
         "has expired."},
        {"e-mail in use, other letter case",
         [&] { return withoutResult(auth.createUserWithEmailAndPassword(taken.toUpper(), kPassword)); },
         "[lunvik_auth/email-already-in-use] The email address is already in use by another account."},
        {"weak password",
         [&] {
             // Five characters, one short of the six the text asks for, with an unused address so
             // that only the password can be refused.
             return withoutResult(
                 auth.createUserWithEmailAndPassword(newEmail("weak"), QStringLiteral("12345")));
         },
         "[lunvik_auth/weak-password] Password should be at least 6 characters"},
        {"malformed e-mail",
         [&] {
             // The password is the one that works elsewhere, which leaves the missing @ as the
             // only reason to refuse.
             return withoutResult(
                 auth.createUserWithEmailAndPassword(QStringLiteral("no-at-sign.example.test"), kPassword));
         },
         "[lunvik_auth/invalid-email] The email address is badly formatted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.attempt());
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(*outcome.error, c.text);
        ASSERT_TRUE(auth.currentUser().has_value());
        EXPECT_EQ(auth.currentUser()->uid, me.uid) << "a failed attempt keeps the session";
    }
    // The session still works on the server, and no event came for any failure.
    ASSERT_FALSE(run(auth.updateDisplayName(QStringLiteral("still me"))).error);
    EXPECT_EQ(stream.events.size(), 1u);
}

// Without a user, the two calls differ: a profile update is an error, while a sign-out is a
// success and is even announced. The stream therefore gets two signed-out events in a row, the
// present state and the one from the call.
TEST_F(AuthClientTest, SignedOutClientReportsProfileFailureAndSignsOutQuietly) {
    auto client = newClient();
    AuthClient& auth = client->auth();
    const auto update = run(auth.updateDisplayName(QStringLiteral("nobody")));
    ASSERT_TRUE(update.error.has_value());
    EXPECT_EQ(*update.error, "[lunvik_auth/requires-recent-login] This operation requires a signed-in user.");

    // The server has no session on this connection: signing out still succeeds and says so.
    Recorder stream;
    stream.subscribe(auth);
    ASSERT_TRUE(waitUntil([&] { return stream.has(1); }));
    const auto out = run(auth.signOut());
    EXPECT_FALSE(out.error) << *out.error;
    ASSERT_TRUE(waitUntil([&] { return stream.has(2); }));
    EXPECT_EQ(stream.events[1], std::nullopt);
}

TEST_F(AuthClientTest, EndedSubscriptionsGetNoMoreEvents) {
    auto client = newClient();
    AuthClient& auth = client->auth();

    Recorder control;
    Recorder dropped;
    Recorder contextGone;
    Recorder droppedBeforeFirst;
    Recorder contextGoneBeforeFirst;
    // All five subscribe before the event loop runs again, so none has had its first event when
    // two of them are ended below.
    for (Recorder* r : {&control, &dropped, &contextGone, &droppedBeforeFirst, &contextGoneBeforeFirst}) {
        r->subscribe(auth);
    }
    // One that ends itself from inside its own callback, on its second event.
    std::vector<std::optional<SessionUser>> selfEndingEvents;
    QObject selfEndingContext;
    // Optional because the callback has to name the handle that the call only returns later. It is
    // filled by the time it is used: the first event comes after the call has returned, and the
    // callback cancels on the second.
    std::optional<cloud::Subscription> selfEnding;
    selfEnding = auth.authStateChanges(&selfEndingContext, [&](std::optional<SessionUser> user) {
        selfEndingEvents.push_back(std::move(user));
        // The events are signed out, then the new user, at which point it cancels. The sign-out
        // that follows would be a third, so the size staying at two shows that cancelling inside a
        // callback takes effect.
        if (selfEndingEvents.size() == 2) {
            selfEnding->cancel();
        }
    });

    // Replacing the handle with an empty one ends the old subscription just as cancel() does.
    // Nothing has waited on the event loop yet, so even the first event must not come.
    droppedBeforeFirst.subscription = cloud::Subscription();
    contextGoneBeforeFirst.context.reset();
    ASSERT_TRUE(waitUntil([&] { return control.has(1) && dropped.has(1) && contextGone.has(1); }));
    dropped.subscription.cancel();
    EXPECT_FALSE(dropped.subscription.active());
    contextGone.context.reset();

    (void)createAccount(auth, newEmail("ended"));
    ASSERT_FALSE(run(auth.signOut()).error);
    // The control gets signed out, user, signed out. Its three events show that both changes were
    // announced, so the smaller counts below come from the subscriptions having ended.
    ASSERT_TRUE(waitUntil([&] { return control.has(3); }));

    EXPECT_EQ(dropped.events.size(), 1u);
    EXPECT_EQ(contextGone.events.size(), 1u);
    EXPECT_TRUE(droppedBeforeFirst.events.empty());
    EXPECT_TRUE(contextGoneBeforeFirst.events.empty());
    EXPECT_EQ(selfEndingEvents.size(), 2u);
}

TEST_F(AuthClientTest, ClientDestroyedWhileARequestRunsEndsTheCaller) {
    auto client = newClient();
    ASSERT_TRUE(waitUntil([&] { return client->connection().isOpen(); }));
    // Started but not waited for, so the request is still open when the client goes. The waiting
    // coroutine has to end with an error; otherwise it would hang for good.
    auto pending = start(client->auth().createUserWithEmailAndPassword(newEmail("gone"), kPassword));
    // Declared after the client but destroyed along with the test, so its subscription handle
    // outlives the client it came from.
    Recorder stream;
    stream.subscribe(client->auth());
    client.reset();

    const auto ended = test::settled(pending);
    ASSERT_TRUE(ended.error.has_value());
    EXPECT_EQ(*ended.error, "[lunvik_auth/unavailable] The connection to the server was lost.");
    EXPECT_TRUE(stream.events.empty());
}

// A server that keeps its sockets open and answers nothing, as a hung one does: a real one, stopped
// (SIGSTOP) once signed in. Account requests give up at their deadline; sign-out ends the session here.
TEST_F(AuthClientTest, AccountRequestsToAServerThatStopsAnsweringFailInTime) {
    // A server of its own: stopping the suite's shared one would leave the other tests without
    // answers.
    test::ServerProcess silent;
    auto client =
        std::make_unique<CloudClient>(QUrl(QString::fromStdString("ws://" + silent.address() + "/v1/ws")));
    AuthClient& auth = client->auth();
    const SessionUser me = createAccount(auth, newEmail("silent"));
    ASSERT_FALSE(me.uid.isEmpty());
    ASSERT_EQ(::kill(silent.pid(), SIGSTOP), 0);
    // Continues the process on every way out, a failed ASSERT included. Declared after the server,
    // it runs before the server's own teardown, which would otherwise deal with a process that is
    // still stopped.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{silent.pid()};

    const auto update = run(auth.updateDisplayName(QStringLiteral("Sessiz")));
    ASSERT_TRUE(update.error.has_value());
    EXPECT_EQ(*update.error, "[lunvik_auth/unavailable] The server did not answer in time.");
    ASSERT_TRUE(auth.currentUser().has_value()) << "a failed update keeps the session";
    EXPECT_EQ(auth.currentUser()->uid, me.uid);
    // The new name is taken over only once the server has confirmed it, so a timed-out update
    // leaves the profile as it was.
    EXPECT_EQ(auth.currentUser()->displayName, std::nullopt);

    Recorder stream;
    stream.subscribe(auth);
    ASSERT_TRUE(waitUntil([&] { return stream.has(1); }));
    // Unlike the update, this succeeds without an answer. The user and the token are gone when it
    // returns, and the event follows.
    const auto out = run(auth.signOut());
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_EQ(auth.currentUser(), std::nullopt);
    EXPECT_EQ(auth.sessionToken(), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return stream.has(2); }));
    EXPECT_EQ(stream.events[1], std::nullopt);
}

} // namespace
} // namespace lunvik::services
