// The kept session's entry, and the authentication client where no credential store answers: it
// signs in all the same, keeps the session in memory and says so, never with the token. (The store
// itself against a real Secret Service: tests/keychain.)
#include "platform/services/cloud_client.h"
#include "platform/ui/message_capture.h"
#include "qt_support/settled.h"
#include "qt_support/wait_until.h"
#include "support/cloud_fixture.h"

#include <gtest/gtest.h>

namespace lunvik::services {
namespace {

using test::run;
using test::waitUntil;

TEST(SessionEntryTest, ReadsBackWhatItWroteAndRefusesWhatIsNotASession) {
    const StoredSession full{"tok-1",
                             {QStringLiteral("u1"), QStringLiteral("ayşe@example.test"),
                              QStringLiteral("Ayşe Işık"), QStringLiteral("https://example.test/a.png")}};
    const StoredSession bare{"tok-2", {QStringLiteral("u2"), std::nullopt, std::nullopt, std::nullopt}};
    for (const StoredSession& session : {full, bare}) {
        EXPECT_EQ(KeychainSessionStore::decode(KeychainSessionStore::encode(session)), session);
    }

    const struct {
        const char* name;
        QByteArray text;
    } refused[] = {
        {"empty", QByteArray()},
        {"not JSON", QByteArrayLiteral("tok-1")},
        {"an array", QByteArrayLiteral(R"(["tok-1", "u1"])")},
        {"no token", QByteArrayLiteral(R"({"uid":"u1"})")},
        {"empty token", QByteArrayLiteral(R"({"token":"","uid":"u1"})")},
        {"no uid", QByteArrayLiteral(R"({"token":"tok-1"})")},
        {"uid not a string", QByteArrayLiteral(R"({"token":"tok-1","uid":7})")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeychainSessionStore::decode(c.text), std::nullopt);
    }
}

class NoCredentialStoreTest : public test::CloudTest {};

TEST_F(NoCredentialStoreTest, SessionsStayInMemoryAndTheLogSaysSoWithoutTheToken) {
    // A session bus that is not there: the credential store cannot answer (and the user's own,
    // if this runs on a desktop, is never asked).
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lunvik-no-bus");
    const QUrl url(QString::fromStdString("ws://" + address() + "/v1/ws"));
    ui::test::MessageCapture log;

    auto first = std::make_unique<CloudClient>(url, QString(), SessionKeeping::CredentialStore);
    std::optional<std::optional<cloud::SessionUser>> firstState;
    QObject context;
    cloud::Subscription sub = first->auth().authStateChanges(
        &context, [&](std::optional<cloud::SessionUser> user) { firstState = std::move(user); });
    ASSERT_TRUE(waitUntil([&] { return firstState.has_value(); }));
    EXPECT_EQ(*firstState, std::nullopt);

    const QString email = QString::fromStdString(test::uniqueEmail("nostore"));
    const auto created = run(first->auth().createUserWithEmailAndPassword(
        email, QString::fromLatin1(test::kPassword.data(), qsizetype(test::kPassword.size()))));
    ASSERT_FALSE(created.error) << *created.error;
    const std::optional<std::string> token = first->auth().sessionToken();
    ASSERT_TRUE(token.has_value());
    // The session works on its socket, after a reconnect too (resumed from memory).
    first->connection().dropForTest();
    ASSERT_TRUE(waitUntil([&] { return first->connection().isOpen(); }));
    EXPECT_FALSE(run(first->auth().updateDisplayName(QStringLiteral("Bellekte"))).error);
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("kept in memory only")));

    // The next client on this machine starts signed out.
    auto second = std::make_unique<CloudClient>(url, QString(), SessionKeeping::CredentialStore);
    std::optional<std::optional<cloud::SessionUser>> secondState;
    cloud::Subscription secondSub = second->auth().authStateChanges(
        &context, [&](std::optional<cloud::SessionUser> user) { secondState = std::move(user); });
    ASSERT_TRUE(waitUntil([&] { return secondState.has_value(); }));
    EXPECT_EQ(*secondState, std::nullopt);

    for (const auto& [type, text] : log.messages()) {
        EXPECT_FALSE(text.contains(QString::fromStdString(*token)))
            << "the token in the log: " << text.toStdString();
    }
}

} // namespace
} // namespace lunvik::services
