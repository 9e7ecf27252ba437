// Staying signed in, against a real Secret Service (gnome-keyring-daemon on a private session bus,
// see tests/support/with_keyring.sh) and a real lunvik-cloud: the session goes to the credential
// store and nowhere else, a later run of the application resumes it straight to the home screen, and
// sign-out or a session the server no longer knows sends that run to the sign-in screen.
#include "keychain/next_run.h"
#include "platform/services/cloud_client.h"
#include "qt_support/settled.h"
#include "qt_support/task_wait.h"
#include "qt_support/wait_until.h"
#include "support/cloud_fixture.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

namespace lunvik::services {
namespace {

using test::run;
using test::waitUntil;

const QString kPassword = QString::fromLatin1(test::kPassword.data(), qsizetype(test::kPassword.size()));

struct Entry {
    bool answered = false;
    std::optional<QByteArray> data; // nullopt: no entry
    QString error;
};

class SessionKeepingTest : public test::CloudTest {
protected:
    void SetUp() override {
        test::CloudTest::SetUp();
        ASSERT_TRUE(qEnvironmentVariableIsSet("LUNVIK_KEYRING_ROOT"))
            << "run through tests/support/with_keyring.sh: these tests need a Secret Service of their own";
    }

    static QUrl url() { return QUrl(QString::fromStdString("ws://" + server().address() + "/v1/ws")); }
    static std::unique_ptr<CloudClient> keepingClient() {
        return std::make_unique<CloudClient>(url(), QString(), SessionKeeping::CredentialStore);
    }

    // The credential store's entry for the suite's server, read directly.
    static Entry readEntry() {
        auto entry = std::make_shared<Entry>();
        auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(CloudClient::kKeychainService));
        job->setKey(CloudClient::keychainKey(url()));
        QObject::connect(job, &QKeychain::Job::finished, [entry](QKeychain::Job* done) {
            auto* read = static_cast<QKeychain::ReadPasswordJob*>(done);
            entry->answered = true;
            if (read->error() == QKeychain::NoError) {
                entry->data = read->binaryData();
            } else if (read->error() != QKeychain::EntryNotFound) {
                entry->error = read->errorString();
            }
        });
        job->start();
        EXPECT_TRUE(waitUntil([&] { return entry->answered; })) << "the Secret Service did not answer";
        EXPECT_TRUE(entry->error.isEmpty()) << entry->error.toStdString();
        return *entry;
    }

    // Checks again and again (each check reads the store, waiting on the event loop itself) until
    // `check` holds; false when it never did within 30 s.
    static bool eventually(const std::function<bool()>& check) {
        QDeadlineTimer deadline(30000);
        while (!check()) {
            if (deadline.hasExpired()) {
                return false;
            }
            test::settle(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Waits until the entry holds `token` (std::nullopt: until there is none).
    static bool entryBecomes(const std::optional<std::string>& token) {
        return eventually([&] {
            const Entry entry = readEntry();
            if (!token) {
                return !entry.data.has_value();
            }
            const auto kept = entry.data ? KeychainSessionStore::decode(*entry.data) : std::nullopt;
            return kept && kept->token == *token;
        });
    }

    // A signed-in client whose session is in the store; gives its token.
    static std::string signedInAndKept(CloudClient& client, const char* prefix) {
        const auto created = run(client.auth().createUserWithEmailAndPassword(
            QString::fromStdString(test::uniqueEmail(prefix)), kPassword));
        EXPECT_FALSE(created.error) << created.error.value_or("");
        const std::optional<std::string> token = client.auth().sessionToken();
        EXPECT_TRUE(token.has_value());
        EXPECT_TRUE(token && entryBecomes(token)) << "the session did not reach the credential store";
        return token.value_or(std::string());
    }

    static void expectNextRun(const char* expect) {
        const test::NextRunResult next = test::startNextRun(QString::fromLatin1(expect), url());
        EXPECT_EQ(next.exitCode, 0) << next.output.toStdString();
    }
};

TEST_F(SessionKeepingTest, ASecondProcessResumesTheKeptSessionStraightToHome) {
    auto client = keepingClient();
    const std::string token = signedInAndKept(*client, "kept");
    const QString uid = client->auth().currentUser()->uid;
    const Entry entry = readEntry();
    ASSERT_TRUE(entry.data.has_value());
    const auto kept = KeychainSessionStore::decode(*entry.data);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->user.uid, uid);
    EXPECT_EQ(kept->user, *client->auth().currentUser());

    // Nowhere in a file of this machine's home and XDG folders (the keyring's own file is
    // encrypted with its password).
    const QString root = qEnvironmentVariable("LUNVIK_KEYRING_ROOT");
    QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    int looked = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            ++looked;
            EXPECT_FALSE(file.readAll().contains(QByteArray::fromStdString(token)))
                << "the token in plain text in " << file.fileName().toStdString();
        }
    }
    EXPECT_GT(looked, 0) << "the keyring's files should be there to look at";

    // The first run ends without signing out; the next one starts signed in.
    client.reset();
    expectNextRun("home");
    // And that run left the session in place for the one after.
    EXPECT_TRUE(entryBecomes(token));
    expectNextRun("home");
}

TEST_F(SessionKeepingTest, SignOutClearsTheKeptSession) {
    auto client = keepingClient();
    (void)signedInAndKept(*client, "out");
    ASSERT_FALSE(run(client->auth().signOut()).error);
    EXPECT_TRUE(entryBecomes(std::nullopt));
    client.reset();
    expectNextRun("sign-in");
}

TEST_F(SessionKeepingTest, ASessionTheServerRevokedLeadsToTheSignInScreenAndIsForgotten) {
    auto client = keepingClient();
    const std::string token = signedInAndKept(*client, "revoked");
    client.reset();
    // Signed out elsewhere with the same session: the server revokes it.
    test::WsClient elsewhere = connect();
    (void)elsewhere.resume(token);
    const auto out = elsewhere.call("signOut");
    ASSERT_FALSE(out.contains("error")) << test::toText(out);

    expectNextRun("sign-in-after-home");
    EXPECT_TRUE(entryBecomes(std::nullopt)) << "a refused session stays in the store";
    expectNextRun("sign-in");
}

TEST_F(SessionKeepingTest, AnotherAccountSignedInLaterReplacesTheKeptOne) {
    auto first = keepingClient();
    (void)signedInAndKept(*first, "first");
    ASSERT_FALSE(run(first->auth().signOut()).error);
    const std::string second = signedInAndKept(*first, "second");
    const auto kept = KeychainSessionStore::decode(readEntry().data.value_or(QByteArray()));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->token, second);
    EXPECT_EQ(kept->user.uid, first->auth().currentUser()->uid);

    // A profile change reaches the kept account too, so the next run shows the name it has now.
    ASSERT_FALSE(run(first->auth().updateDisplayName(QStringLiteral("Güncel Ad"))).error);
    EXPECT_TRUE(eventually([&] {
        const auto now = KeychainSessionStore::decode(readEntry().data.value_or(QByteArray()));
        return now && now->user.displayName == QStringLiteral("Güncel Ad");
    }));
}

} // namespace
} // namespace lunvik::services
