// The push client against a real lunvik-cloud: the installation kept in its folder, one installation
// per program running at once, registration again after a reconnect, and messages in the
// background (no window here) going to the background handler and the system notifier.
#include "platform/services/cloud_client.h"
#include "qt_support/task_wait.h"
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <boost/json.hpp>
#include <fstream>
#include <gtest/gtest.h>

namespace lunvik::services {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::spinUntil;
namespace json = boost::json;

// The handler is registered as a plain function pointer and so cannot capture anything; the count
// and the last message therefore live at namespace scope. They outlast a single test, so a test
// sets the count back before it relies on it.
int backgroundCalls = 0;
cloud::RemoteMessage lastBackground;

QCoro::Task<void> onBackground(cloud::RemoteMessage message) {
    ++backgroundCalls;
    lastBackground = std::move(message);
    co_return;
}

// The throw happens inside the coroutine body, so the exception is kept in the task and comes out
// when the task is awaited. The co_return after it is never reached, but without it the function
// would be no coroutine and would throw straight at its caller.
QCoro::Task<void> failingBackground(cloud::RemoteMessage) {
    throw std::runtime_error("the handler failed");
    co_return;
}

class PushClientTest : public test::CloudTest {
protected:
    static QUrl url() { return QUrl(QString::fromStdString("ws://" + address() + "/v1/ws")); }

    // Takes the message by value to add the receiver, replacing a "tokens" entry already there. A
    // refused push records the server's answer here; the status is returned as well, so that the
    // caller can stop the test with an ASSERT.
    static int pushTo(const QString& token, json::object message) {
        message["tokens"] = json::array{json::value(token.toStdString())};
        const auto reply = test::sendAdminPush(server(), json::serialize(message));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status;
    }

    // Each test gets a fresh fixture and with it an empty folder. Clients made within one test
    // share the folder, which is how they meet the same installation.
    QTemporaryDir _folder;
};

TEST_F(PushClientTest, TheInstallationIsKeptAndProgramsRunningAtOnceGetTheirOwn) {
    QString first;
    {
        // The inner scope matters: both clients must be gone before the last one starts, or that
        // one would count as another program running at the same time and get an installation of
        // its own.
        CloudClient client(url(), _folder.path());
        first = await(client.messaging().getToken()).value_or(QString());
        ASSERT_EQ(first.size(), 64);
        EXPECT_EQ(await(client.messaging().getToken()), first) << "asked again: the same token";

        CloudClient alongside(url(), _folder.path());
        const QString second = await(alongside.messaging().getToken()).value_or(QString());
        EXPECT_EQ(second.size(), 64);
        EXPECT_NE(second, first) << "a second program at once is a second installation";
    }
    const QString kept = QDir(_folder.path()).filePath(QStringLiteral("installation-1"));
    ASSERT_TRUE(QFile::exists(kept));
    EXPECT_EQ(QFile::permissions(kept) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions{})
        << "the installation id is a secret";
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Trimmed first, since a trailing newline alone would make the two differ even if the file did
    // hold the token.
    EXPECT_NE(QString::fromLatin1(file.readAll().trimmed()), first)
        << "the file holds the secret, not the token";

    CloudClient again(url(), _folder.path());
    EXPECT_EQ(await(again.messaging().getToken()), first) << "the next run is the same device";
}

TEST_F(PushClientTest, ADamagedInstallationFileIsReplaced) {
    const QString kept = QDir(_folder.path()).filePath(QStringLiteral("installation-1"));
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an id");
    // Closed so that the nine bytes are on disk before the client reads them. The same QFile is
    // opened again below, where exactly 64 bytes show that nothing of the old text is left.
    file.close();
    CloudClient client(url(), _folder.path());
    EXPECT_EQ(await(client.messaging().getToken()).value_or(QString()).size(), 64);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().size(), 64);
}

TEST_F(PushClientTest, BackgroundMessagesGoToTheHandlerAndTheSystemNotifierAlsoAfterAReconnect) {
    CloudClient client(url(), _folder.path());
    PushClient& push = client.messaging();
    push.onBackgroundMessage(&onBackground);
    std::vector<std::pair<QString, QString>> shown;
    push.setSystemNotifier(
        [&](const QString& title, const QString& body) { shown.emplace_back(title, body); });
    std::vector<bool> foreground;
    QObject::connect(&push, &PushClient::messageReceived, &push,
                     [&](const cloud::RemoteMessage&, bool front) { foreground.push_back(front); });
    int foregroundHandlerCalls = 0;
    QObject context;
    cloud::Subscription sub =
        push.onMessage(&context, [&](const cloud::RemoteMessage&) { ++foregroundHandlerCalls; });
    const QString token = await(push.getToken()).value_or(QString());
    // Reset here because the count is shared by the whole program and may be left over from an
    // earlier run of this test.
    backgroundCalls = 0;

    ASSERT_EQ(pushTo(token, {{"notification", {{"title", "Arka plan"}, {"body", "mesajı"}}},
                             {"data", {{"k", "v"}}}}),
              200);
    // The 200 above answers the admin request only; the message arrives over the socket later, so
    // the checks wait for the handler.
    ASSERT_TRUE(spinUntil([&] { return backgroundCalls == 1; }));
    EXPECT_EQ(lastBackground.notification,
              (cloud::RemoteNotification{QStringLiteral("Arka plan"), QStringLiteral("mesajı")}));
    EXPECT_EQ(lastBackground.data.value(QStringLiteral("k")), QStringLiteral("v"));
    EXPECT_EQ(shown, (std::vector<std::pair<QString, QString>>{
                         {QStringLiteral("Arka plan"), QStringLiteral("mesajı")}}));
    EXPECT_EQ(foreground, std::vector<bool>{false}) << "no window: nothing is in front";
    EXPECT_EQ(foregroundHandlerCalls, 0);

    // After the network drops, the new socket registers the device again.
    client.connection().dropForTest();
    // An open socket does not yet mean a registered device, hence the pause after this wait. The
    // push then uses the token from before the drop, which must still reach this client.
    ASSERT_TRUE(spinUntil([&] { return client.connection().isOpen(); }));
    (void)test::settle(300ms);
    ASSERT_EQ(pushTo(token, {{"data", {{"only", "data"}}}}), 200);
    ASSERT_TRUE(spinUntil([&] { return backgroundCalls == 2; }));
    EXPECT_FALSE(lastBackground.notification.has_value());
    EXPECT_EQ(shown.size(), 1u) << "a message without a notification shows nothing of the system's";

    // A failing handler reaches the uncaught-error handler.
    std::vector<std::string> uncaught;
    // An exception_ptr can only be looked into by throwing it again, so the text is collected in
    // the catch.
    push.setUncaughtErrorHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            uncaught.emplace_back(e.what());
        }
    });
    push.onBackgroundMessage(&failingBackground);
    // A message with nothing but its receiver is enough, as the handler fails whatever it is
    // given.
    ASSERT_EQ(pushTo(token, {}), 200);
    ASSERT_TRUE(spinUntil([&] { return !uncaught.empty(); }));
    EXPECT_EQ(uncaught, std::vector<std::string>{"the handler failed"});
}

} // namespace
} // namespace lunvik::services
