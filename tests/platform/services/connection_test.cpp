// The client's connection against a real lunvik-cloud: replies reach their requests, events their
// listeners, and a lost socket (dropped, or the server killed and restarted) is survived as each
// request asked for.
#include "platform/services/cloud_client.h"
#include "qt_support/settled.h"
#include "support/cloud_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "qt_support/wait_until.h"
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lunvik::services {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
namespace wire = core::wire;

// Lets the event loop run for a while, whatever happens.
void pump(std::chrono::milliseconds duration) {
    // A wait of fixed length, for showing that something does not happen. Where something is
    // expected, waitUntil ends as soon as it is there.
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

using test::start;

// The error text of a task, or std::nullopt when it succeeded, so ASSERT_FALSE on it reads as
// "this worked".
std::optional<std::string> failureOf(QCoro::Task<void> task) {
    return test::run(std::move(task)).error;
}

// Lets failureOf take an account creation, whose task has a value. The credential is dropped, but
// a failure still passes through co_await.
QCoro::Task<void> withoutResult(QCoro::Task<cloud::UserCredential> task) {
    (void)co_await task;
}

// Takes the address the server has at the time of the call. A client keeps this URL, which is why
// the restart tests compare ports and skip when the server comes back on another one.
QUrl urlOf(const test::ServerProcess& server) {
    return QUrl(QString::fromStdString("ws://" + server.address() + "/v1/ws"));
}

wire::UpdateProfile displayName(const std::string& name) {
    wire::UpdateProfile update;
    update.displayName = std::optional<std::string>(name);
    return update;
}

// The replies a test's requests got, by a name the test chose.
struct Replies {
    // Keeps the latest reply under each name. A second reply would overwrite the first unnoticed,
    // so the calls are counted separately.
    std::map<std::string, wire::Reply> byName;
    std::map<std::string, int> calls;

    // The handler stores the address of this object. It must not move while requests are open, and
    // no handler may run after it is gone.
    CloudConnection::ReplyHandler to(const std::string& name) {
        return [this, name](const wire::Reply& reply) {
            byName.insert_or_assign(name, reply);
            ++calls[name];
        };
    }
    [[nodiscard]] bool has(const std::string& name) const { return byName.contains(name); }
    // The name must have a reply already, since at() throws for an unknown one; wait with has()
    // first. A null pointer means that the request succeeded.
    [[nodiscard]] const wire::Failure* failure(const std::string& name) const {
        return std::get_if<wire::Failure>(&byName.at(name).outcome);
    }
    // Null for a failure and also for a success of another kind, such as the reply to a listen. A
    // test that expects a user therefore checks for null before reading it.
    [[nodiscard]] const wire::AuthResult* auth(const std::string& name) const {
        const auto* body = std::get_if<wire::ResultBody>(&byName.at(name).outcome);
        return body ? std::get_if<wire::AuthResult>(body) : nullptr;
    }
};

// These tests share the suite's server and so may only disturb their own connection. Those that
// stop, kill or restart a server are plain tests below, each with a ServerProcess of its own.
class ConnectionTest : public test::CloudTest {};

TEST_F(ConnectionTest, RepliesReachTheirRequestsAndEventsTheirListeners) {
    // A bare connection without an AuthClient, so nothing signs in or resumes on its behalf. The
    // sign-up frame below is what gives it a session.
    CloudConnection connection(urlOf(server()));
    Replies replies;
    std::vector<wire::ServerFrame> events;
    QObject::connect(&connection, &CloudConnection::eventReceived, &connection,
                     [&](const wire::ServerFrame& frame) { events.push_back(frame); });

    // All sent before the socket exists: they wait, and go in order once it opens.
    const std::string email = test::uniqueEmail("match");
    // Has to go first: the updates after it need the session it creates. Their success therefore
    // also shows that the waiting requests left in the order they were sent.
    connection.send(wire::SignUp{email, std::string(test::kPassword)}, Retry::Never, replies.to("signUp"));
    constexpr int kUpdates = 8;
    for (int i = 0; i < kUpdates; ++i) {
        // Each update carries its own number and the reply repeats the name it set, so a reply
        // handed to the wrong request shows up as a wrong number.
        connection.send(displayName("name " + std::to_string(i)), Retry::Never,
                        replies.to("update " + std::to_string(i)));
    }
    wire::Listen users;
    // The two listens have different targets, so a snapshot can be traced to the one that was
    // accepted.
    users.target = 7;
    users.query.collection = core::Path::parse("users");
    connection.send(users, Retry::Never, replies.to("listen"));
    wire::Listen notACollection;
    notACollection.target = 8;
    // A path of two parts where a collection is expected. The server has to refuse it, and that
    // refusal must reach this request and not the good listen beside it.
    notACollection.query.collection = core::Path::parse("users/someone");
    connection.send(notACollection, Retry::Never, replies.to("bad listen"));
    // Sending alone doesn't open the socket; that takes the call to open().
    EXPECT_FALSE(connection.isOpen());

    connection.open();
    const auto snapshotOf7 = [&] {
        for (const auto& e : events) {
            if (const auto* s = std::get_if<wire::SnapshotEvent>(&e); s && s->target == 7) {
                return true;
            }
        }
        return false;
    };
    // Eleven replies are due: one for the sign-up, eight for the updates and two for the listens.
    // The snapshot is an event and not a reply, and may come before or after them, so it is waited
    // for as well.
    ASSERT_TRUE(waitUntil([&] { return replies.byName.size() == kUpdates + 3 && snapshotOf7(); }));

    ASSERT_NE(replies.auth("signUp"), nullptr);
    EXPECT_EQ(replies.auth("signUp")->user.email, email);
    EXPECT_TRUE(replies.auth("signUp")->token.has_value());
    for (int i = 0; i < kUpdates; ++i) {
        const std::string name = "update " + std::to_string(i);
        ASSERT_NE(replies.auth(name), nullptr) << name;
        EXPECT_EQ(replies.auth(name)->user.displayName, "name " + std::to_string(i));
    }
    EXPECT_EQ(replies.failure("listen"), nullptr);
    ASSERT_NE(replies.failure("bad listen"), nullptr);
    EXPECT_EQ(replies.failure("bad listen")->code, "invalid-argument");
    // The map would hide a handler that ran twice, since it holds one reply per name. The counts
    // catch it.
    for (const auto& [name, count] : replies.calls) {
        EXPECT_EQ(count, 1) << name;
    }
    for (const auto& e : events) {
        EXPECT_FALSE(std::holds_alternative<wire::Reply>(e)) << "replies go to their handlers only";
    }
}

// Four requests meet one lost socket. Those already sent with Retry::Never fail, including the one
// made through the AuthClient; the one with Retry::OnReconnect is sent again; and one made while
// the socket is closed waits for the next, although it too says Never.
TEST_F(ConnectionTest, DropFailsWhatMayNotBeResentAndResendsTheRest) {
    // A whole client is needed here, because its authentication side resumes the session on the
    // new socket. With a bare connection the resent updates would arrive without a signed-in user.
    CloudClient client(urlOf(server()));
    ASSERT_FALSE(failureOf(withoutResult(client.auth().createUserWithEmailAndPassword(
        QString::fromStdString(test::uniqueEmail("drop")), QString::fromLatin1(test::kPassword.data())))));
    CloudConnection& connection = client.connection();
    ASSERT_TRUE(connection.isOpen());
    int closedSignals = 0;
    QObject::connect(&connection, &CloudConnection::closed, &connection, [&] { ++closedSignals; });

    Replies replies;
    // These three go out right before the drop, with no wait between, so none has its reply yet
    // when the socket is lost.
    connection.send(displayName("never"), Retry::Never, replies.to("never"));
    connection.send(displayName("again"), Retry::OnReconnect, replies.to("again"));
    auto viaAuth = start(client.auth().updateDisplayName(QStringLiteral("through the client")));
    connection.dropForTest();
    EXPECT_FALSE(connection.isOpen());
    // Sent while closed: waits for the next socket, whatever its retry.
    connection.send(displayName("queued"), Retry::Never, replies.to("queued"));

    ASSERT_TRUE(waitUntil([&] {
        return replies.has("never") && replies.has("again") && replies.has("queued") && viaAuth->done;
    }));
    ASSERT_NE(replies.failure("never"), nullptr);
    EXPECT_EQ(replies.failure("never")->code, "unavailable");
    EXPECT_EQ(replies.failure("never")->message, "The connection to the server was lost.");
    // The same failure as the one above, now in the form the screens get: the code in brackets,
    // then the message.
    ASSERT_EQ(test::settled(viaAuth).error,
              std::optional<std::string>("[lunvik_auth/unavailable] The connection to the server was lost."));

    // Both went out on the new socket after the session's resume, or the server would refuse them.
    ASSERT_NE(replies.auth("again"), nullptr) << replies.failure("again")->code;
    EXPECT_EQ(replies.auth("again")->user.displayName, "again");
    ASSERT_NE(replies.auth("queued"), nullptr) << replies.failure("queued")->code;
    EXPECT_EQ(replies.auth("queued")->user.displayName, "queued");
    // One close for the one drop. A second would mean that the new socket was lost too, for
    // example over a resent request.
    EXPECT_EQ(closedSignals, 1);
    EXPECT_TRUE(connection.isOpen());
}

// The request is turned down with an error of its own, and the connection stays usable for the
// next one.
TEST_F(ConnectionTest, OversizedRequestIsRefusedAndTheSocketStays) {
    CloudConnection connection(urlOf(server()));
    int closes = 0;
    QObject::connect(&connection, &CloudConnection::closed, &connection, [&] { ++closes; });
    connection.open();
    ASSERT_TRUE(waitUntil([&] { return connection.isOpen(); }));

    // Sent, the server would close the socket, and a resend after each reconnect would do it again.
    Replies replies;
    // The name alone is 8,388,608 characters, before the rest of the frame is added. OnReconnect
    // is the retry that would send it again and again if it went out at all.
    connection.send(displayName(std::string(8 * 1024 * 1024, 'x')), Retry::OnReconnect, replies.to("huge"));
    // A small request on the same socket. Its success shows that the refusal before it left the
    // connection working.
    connection.send(wire::Unlisten{1}, Retry::Never, replies.to("after"));
    ASSERT_TRUE(waitUntil([&] { return replies.has("huge") && replies.has("after"); }));
    ASSERT_NE(replies.failure("huge"), nullptr);
    EXPECT_EQ(replies.failure("huge")->code, "resource-exhausted");
    EXPECT_EQ(replies.failure("after"), nullptr);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(connection.isOpen());
}

TEST_F(ConnectionTest, NoHandlerRunsAfterTheConnectionIsGone) {
    auto connection = std::make_unique<CloudConnection>(urlOf(server()));
    connection->open();
    ASSERT_TRUE(waitUntil([&] { return connection->isOpen(); }));

    // The first reply's handler ends the connection; the replies after it, perhaps in the same
    // message, find nobody.
    bool firstRan = false;
    // Shared by both halves of the test and checked once at the end, so a late call from either
    // connection is counted.
    int laterRuns = 0;
    const CloudConnection::ReplyHandler later = [&](const wire::Reply&) { ++laterRuns; };
    // The connection is destroyed while it is still delivering this reply. Its delivery code must
    // therefore not touch its own members after a handler returns without first making sure that
    // it still exists.
    connection->send(wire::Unlisten{1}, Retry::Never, [&](const wire::Reply&) {
        firstRan = true;
        connection.reset();
    });
    connection->send(wire::Unlisten{2}, Retry::Never, later);
    // Kept for resending, unlike the one before it, so both kinds of waiting request are covered
    // when the connection goes.
    connection->send(wire::Unlisten{3}, Retry::OnReconnect, later);
    ASSERT_TRUE(waitUntil([&] { return firstRan; }));

    // Destroyed with requests waiting, queued or sent: their handlers are dropped, never called.
    auto second = std::make_unique<CloudConnection>(urlOf(server()));
    // One request from before open() and one from after it. The connection is gone before the test
    // gives the event loop another turn, so neither can have been answered.
    second->send(wire::Unlisten{4}, Retry::Never, later);
    second->open();
    second->send(wire::Unlisten{5}, Retry::OnReconnect, later);
    second.reset();
    // Gives a stray reply half a second to turn up before the count is read.
    pump(500ms);
    EXPECT_EQ(laterRuns, 0);
}

TEST(ConnectionRestartTest, ASilentServerIsNoticedByItsMissingPongs) {
    test::ServerProcess server;
    CloudConnection connection(urlOf(server));
    int opens = 0;
    int closes = 0;
    QObject::connect(&connection, &CloudConnection::opened, &connection, [&] { ++opens; });
    QObject::connect(&connection, &CloudConnection::closed, &connection, [&] { ++closes; });
    connection.open();
    ASSERT_TRUE(waitUntil([&] { return opens == 1; }));

    // A stopped process keeps its sockets open but answers nothing, like a network that went dark.
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    // Continues the server even when an ASSERT ends the test early, and does so before the
    // ServerProcess is torn down, as it was declared later.
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } resumeAtEnd{server.pid()};
    Replies replies;
    // Sent to a process that is already stopped, so no reply can come. Its failure has to come
    // from the client giving up on the socket.
    connection.send(wire::Unlisten{1}, Retry::Never, replies.to("in flight"));

    // No socket error reports a stopped process; the client only learns of it when pongs stay
    // away. That takes far longer than a refused connection, hence the long limit.
    ASSERT_TRUE(waitUntil([&] { return closes == 1; }, 180s));
    // Checked without another wait: by the time the close has been seen, the requests that were in
    // flight must have got their failure.
    ASSERT_TRUE(replies.has("in flight"));
    ASSERT_NE(replies.failure("in flight"), nullptr);
    EXPECT_EQ(replies.failure("in flight")->code, "unavailable");

    // Nothing asks the client to connect again; it has to come back by itself. The second SIGCONT
    // at the end of the test does nothing to a process that is already running.
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    ASSERT_TRUE(waitUntil([&] { return opens == 2; }, 60s));
}

TEST(ConnectionRestartTest, ServerKilledAndRestartedTheSessionResumesAndWaitingRequestsComplete) {
    test::ServerProcess server;
    CloudClient client(urlOf(server));
    AuthClient& auth = client.auth();
    CloudConnection& connection = client.connection();
    const QString email = QString::fromStdString(test::uniqueEmail("restart"));
    ASSERT_FALSE(failureOf(withoutResult(
        auth.createUserWithEmailAndPassword(email, QString::fromLatin1(test::kPassword.data())))));
    const QString uid = auth.currentUser()->uid;

    // Counts the first event, which carries the present user, so it stands at one before the
    // outage and has to stay there.
    int stateEvents = 0;
    QObject context;
    const cloud::Subscription subscription =
        auth.authStateChanges(&context, [&](const std::optional<cloud::SessionUser>&) { ++stateEvents; });
    ASSERT_TRUE(waitUntil([&] { return stateEvents == 1; }));
    // Connected only now, after the first socket opened, so it counts reconnects alone.
    int opens = 0;
    QObject::connect(&connection, &CloudConnection::opened, &connection, [&] { ++opens; });

    const std::uint16_t port = server.port();
    // Killed outright, with no chance to shut down in order. The account and its session must have
    // been stored already for the resume to work.
    server.kill9();
    ASSERT_TRUE(waitUntil([&] { return !connection.isOpen(); }));
    Replies replies;
    // Made while there is no socket. It must be held through the refused attempts without a reply
    // and go out once the server is back.
    connection.send(displayName("during the outage"), Retry::OnReconnect, replies.to("outage"));
    pump(1s); // a few refused attempts; the back-off spaces them
    EXPECT_FALSE(replies.has("outage"));

    server.restart();
    // The client goes on trying the address it was made with. On another port it would never find
    // the server, which would say nothing about the client, so the test is skipped.
    if (server.port() != port) {
        GTEST_SKIP() << "the server could not get its port back; the client cannot find it";
    }
    ASSERT_TRUE(waitUntil([&] { return replies.has("outage"); }, 60s)) << server.stderrText();
    EXPECT_GE(opens, 1);
    // An update needs a signed-in session. A result here, for the same uid, shows that the resume
    // went out before the waiting request on the new socket.
    ASSERT_NE(replies.auth("outage"), nullptr)
        << replies.failure("outage")->code << " (was the session resumed first?)";
    EXPECT_EQ(replies.auth("outage")->user.uid, uid.toStdString());

    // The session goes on without signing in again; a reconnect is no change of state.
    ASSERT_FALSE(failureOf(auth.updateDisplayName(QStringLiteral("after the restart"))));
    EXPECT_EQ(auth.currentUser()->uid, uid);
    EXPECT_EQ(auth.currentUser()->displayName, QStringLiteral("after the restart"));
    // The update before this was a full round trip, so a state event caused by the reconnect would
    // have been counted by now.
    EXPECT_EQ(stateEvents, 1);
}

TEST(ConnectionRestartTest, RevokedSessionOnReconnectSignsOut) {
    test::ServerProcess server;
    CloudClient client(urlOf(server));
    CloudClient other(urlOf(server));
    const QString email = QString::fromStdString(test::uniqueEmail("revoked"));
    const QString password = QString::fromLatin1(test::kPassword.data());
    ASSERT_FALSE(failureOf(withoutResult(client.auth().createUserWithEmailAndPassword(email, password))));

    std::vector<std::optional<cloud::SessionUser>> events;
    QObject context;
    const cloud::Subscription subscription = client.auth().authStateChanges(
        &context, [&](std::optional<cloud::SessionUser> user) { events.push_back(std::move(user)); });
    ASSERT_TRUE(waitUntil([&] { return events.size() == 1; }));

    // Signing the same account in elsewhere and out again does not touch this client's session...
    ASSERT_FALSE(failureOf(other.auth().signInWithEmailAndPassword(email, password)));
    // Ends only the session this second client opened. Sessions belong to a sign-in and not to the
    // account, so the update from the first client must still succeed.
    ASSERT_FALSE(failureOf(other.auth().signOut()));
    ASSERT_FALSE(failureOf(client.auth().updateDisplayName(QStringLiteral("still here"))));
    ASSERT_EQ(events.size(), 1u);

    // ...but a session the server no longer knows (its data gone) ends at the next resume.
    const std::uint16_t port = server.port();
    server.kill9();
    // Done after the kill, so no process is using the folder. It is made again empty, and the
    // server starts with neither accounts nor sessions.
    std::filesystem::remove_all(server.dataDir());
    std::filesystem::create_directories(server.dataDir());
    server.restart();
    if (server.port() != port) {
        GTEST_SKIP() << "the server could not get its port back";
    }
    // Nobody calls signOut() here. The event comes from the server refusing the old session when
    // the client reconnects and tries to resume it.
    ASSERT_TRUE(waitUntil([&] { return events.size() == 2; }, 60s)) << server.stderrText();
    EXPECT_EQ(events[1], std::nullopt);
    EXPECT_EQ(client.auth().currentUser(), std::nullopt);
}

TEST(ConnectionRestartTest, KeepsTryingWhileTheServerIsDown) {
    test::ServerProcess server;
    CloudConnection connection(urlOf(server));
    int opens = 0;
    int closes = 0;
    QObject::connect(&connection, &CloudConnection::opened, &connection, [&] { ++opens; });
    QObject::connect(&connection, &CloudConnection::closed, &connection, [&] { ++closes; });
    connection.open();
    ASSERT_TRUE(waitUntil([&] { return opens == 1; }));

    const std::uint16_t port = server.port();
    // An orderly stop with exit code 0, unlike the kill above. The client has to treat both as a
    // lost connection.
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(waitUntil([&] { return closes == 1; }));
    // Time for several refused attempts. None of them may be reported as an open or as a close.
    pump(2s);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(closes, 1) << "a refused attempt is no open connection closing";

    server.restart();
    if (server.port() != port) {
        GTEST_SKIP() << "the server could not get its port back";
    }
    ASSERT_TRUE(waitUntil([&] { return opens == 2; }, 60s));
    EXPECT_TRUE(connection.isOpen());
}

TEST(ConnectionRestartTest, DownFromAFailureUntilTheNextOpenAndWhatWasGivenUpIsNeverSent) {
    test::ServerProcess server;
    CloudClient client(urlOf(server));
    CloudConnection& connection = client.connection();
    std::vector<bool> changes;
    QObject context;
    // Reports changes only. Unlike authStateChanges it does not begin with the present value, so
    // the list stays empty as long as nothing fails.
    const cloud::Subscription watch =
        connection.downChanges(&context, [&](bool down) { changes.push_back(down); });
    ASSERT_TRUE(waitUntil([&] { return connection.isOpen(); }));
    EXPECT_FALSE(connection.isDown());
    EXPECT_TRUE(changes.empty()) << "a start that connects is never down";

    const std::uint16_t port = server.port();
    ASSERT_EQ(server.stop(), 0);
    // Waits for the down state and not just for a closed socket, so the request below is made when
    // a failure is already known.
    ASSERT_TRUE(waitUntil([&] { return connection.isDown(); }));
    // An account asked for now is given up at its deadline...
    const QString email = QString::fromStdString(test::uniqueEmail("given-up"));
    const QString password = QString::fromLatin1(test::kPassword.data());
    // Runs until the request's deadline. The text names the reason the attempts failed, which sets
    // it apart from a server that accepts the connection but stays silent and from a connection
    // lost under way.
    EXPECT_EQ(failureOf(withoutResult(client.auth().createUserWithEmailAndPassword(email, password))),
              std::optional<std::string>(
                  "[lunvik_auth/unavailable] The server could not be reached (Connection refused)."));

    server.restart();
    if (server.port() != port) {
        GTEST_SKIP() << "the server could not get its port back";
    }
    ASSERT_TRUE(waitUntil([&] { return !connection.isDown(); }, 60s));
    EXPECT_TRUE(connection.isOpen());
    EXPECT_EQ(changes, (std::vector<bool>{true, false}))
        << "one change each way, however many attempts failed";
    // ...and not made behind the person's back once the server is there again.
    EXPECT_EQ(
        failureOf(client.auth().signInWithEmailAndPassword(email, password)),
        std::optional<std::string>("[lunvik_auth/INVALID_LOGIN_CREDENTIALS] The supplied auth credential "
                                   "is incorrect, malformed or has expired."));
}

// ---- where the server is ----

class ScopedEnv {
public:
    // Remembers whether the variable was set as well as its value, because qgetenv gives an empty
    // array both for an unset variable and for an empty one.
    explicit ScopedEnv(const char* name)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {}
    ~ScopedEnv() {
        if (_had) {
            qputenv(_name, _old);
        } else {
            qunsetenv(_name);
        }
    }
    // std::nullopt removes the variable, while an empty value sets it to nothing. The table has a
    // case for each.
    void set(const std::optional<QByteArray>& value) {
        if (value) {
            qputenv(_name, *value);
        } else {
            qunsetenv(_name);
        }
    }

private:
    // The pointer is kept and the text isn't copied, so the name has to outlive this object, as a
    // string literal does.
    const char* _name;
    bool _had;
    QByteArray _old;
};

TEST(CloudUrl, EnvironmentThenFileBesideTheProgramThenDefault) {
    ScopedEnv env("LUNVIK_CLOUD_URL");
    const QString iniPath =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("lunvik-services.ini"));
    // Comes before the cleanup object on purpose: if the file is already there, the test ends here
    // and leaves it untouched.
    ASSERT_FALSE(QFile::exists(iniPath))
        << "a stray " << iniPath.toStdString() << " would change what is tested";
    struct RemoveAtEnd {
        QString path;
        ~RemoveAtEnd() { QFile::remove(path); }
    } cleanup{iniPath};

    struct Case {
        const char* name;
        // std::nullopt means that the variable is unset, and for the next field that there is no
        // file at all.
        std::optional<QByteArray> env;
        std::optional<QByteArray> ini;
        const char* url;
    };
    // The order is environment, file, default, and an unusable value counts as absent. In the case
    // with path and tls, the blanks around the value are cut, its own path is kept and the file is
    // ignored. An address with no path, or with only a slash, gets /v1/ws. An http address in the
    // environment is passed over in favour of the file. In the file, a comment, a section line and
    // blanks around the key and value do no harm.
    const std::vector<Case> cases = {
        {"default", std::nullopt, std::nullopt, "ws://127.0.0.1:8765/v1/ws"},
        {"environment without path", "ws://chat.example.test:9000", std::nullopt,
         "ws://chat.example.test:9000/v1/ws"},
        {"environment slash path", "ws://chat.example.test:9000/", std::nullopt,
         "ws://chat.example.test:9000/v1/ws"},
        {"environment with path and tls", " wss://chat.example.test/edge/ws ", "url=ws://10.0.0.5:7000\n",
         "wss://chat.example.test/edge/ws"},
        {"file", std::nullopt, "# where the server is\n[client]\n  url = ws://10.0.0.5:7000 \n",
         "ws://10.0.0.5:7000/v1/ws"},
        {"empty environment falls to file", "", "url=wss://cloud.example.test\n",
         "wss://cloud.example.test/v1/ws"},
        {"bad environment falls to file", "http://chat.example.test", "url=ws://10.0.0.5:7000\n",
         "ws://10.0.0.5:7000/v1/ws"},
        {"file without url key", std::nullopt, "address=ws://10.0.0.5:7000\n", "ws://127.0.0.1:8765/v1/ws"},
        {"bad file falls to default", std::nullopt, "url=not a url\n", "ws://127.0.0.1:8765/v1/ws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.set(c.env);
        // Removed before each case, so that a case without a file doesn't read the one from the
        // case before.
        QFile::remove(iniPath);
        if (c.ini) {
            // Closed at the end of this block, which writes out its content before cloudUrl()
            // reads the file.
            QFile file(iniPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*c.ini);
        }
        // Called anew for each case in the same process, so cloudUrl() has to look at both sources
        // every time; a remembered answer would fail from the second case on.
        EXPECT_EQ(cloudUrl().toString().toStdString(), c.url);
    }
}

} // namespace
} // namespace lunvik::services
