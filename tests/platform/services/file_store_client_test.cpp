// The file store client against a real lunvik-cloud with small limits: a refused upload fails with
// this client's own code for what happened, whatever the size of the file. And how it reads an answer,
// this server's or an older one's.
#include "cloud/errors.h"
#include "cloud/storage.h"
#include "platform/services/cloud_client.h"
#include "platform/services/file_store_client.h"
#include "qt_support/settled.h"
#include "support/cloud_fixture.h"
#include "support/server_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lunvik::services {
namespace {

QUrl wsUrl(const std::string& hostAndPort) {
    return QUrl(QString::fromStdString("ws://" + hostAndPort + "/v1/ws"));
}

// What the upload failed with, as [tag/code] text; empty when it succeeded.
std::string uploadFailure(CloudClient& client, const QString& path, const QString& name) {
    auto upload = [&client, path, name]() -> QCoro::Task<void> {
        const cloud::StorageReference object = client.storage().root().child(name);
        co_await object.putFile(path, {});
    };
    const auto done = test::run(upload());
    return done.error.value_or(std::string());
}

class FileStoreClientTest : public test::CloudTest {};

TEST_F(FileStoreClientTest, ARefusedUploadSaysWhichLimitItMet) {
    test::ServerOptions options;
    options.extraArgs = {"--max-object-bytes", "1048576", "--max-account-bytes", "3145728"};
    test::ServerProcess server(options);
    CloudClient client(wsUrl(server.address()));
    const QString email = QString::fromStdString(test::uniqueEmail("dosya"));
    ASSERT_FALSE(test::run(client.auth().createUserWithEmailAndPassword(
                               email, QString::fromLatin1(test::kPassword.data())))
                     .error);

    QTemporaryDir dir;
    auto file = [&](const char* name, qint64 bytes) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, 'x'));
        return path;
    };
    struct Case {
        const char* name;
        qint64 bytes;
        std::string failure; // the start of the failure's text; empty: stored
    };
    const std::vector<Case> cases{
        {"a large file past the object limit", 8LL << 20, "[lunvik_storage/object-too-large] "},
        {"a small file past the object limit", (1LL << 20) + 10, "[lunvik_storage/object-too-large] "},
        {"one within the limits", 900 * 1024, ""},
        {"a second one", 900 * 1024, ""},
        {"a third one", 900 * 1024, ""},
        {"one past the account's quota", 900 * 1024, "[lunvik_storage/quota-exceeded] "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(c.name, c.bytes);
        const std::string failure = uploadFailure(client, path, QStringLiteral("files/%1_test.bin").arg(++n));
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << failure;
        }
    }
    const std::string tooLarge =
        uploadFailure(client, file("again", 8LL << 20), QStringLiteral("files/9_x.bin"));
    EXPECT_NE(tooLarge.find("1048576"), std::string::npos) << "the limit is not said: " << tooLarge;
}

// A refusal for size is told by the server's code; an older server's answers, which say
// "resource-exhausted" for both, are told by their text. Other answers keep their codes.
TEST(FileStoreFailureTest, ARefusalForSizeIsToldByItsCodeElseByItsText) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        QString code;
        QString message;
    };
    const auto body = [](const char* code, const char* message) {
        return QByteArray(R"({"error":{"code":")") + code + R"(","message":")" + message + R"("}})";
    };
    const char* overObject = "The object is larger than 1048576 bytes.";
    const char* overAccount = "The account's objects would pass 3145728 bytes.";
    const char* busy = "Too many uploads at once for this account.";
    const std::vector<Case> cases{
        {"the object's limit", 413, body("object-too-large", "Over 1048576 bytes."),
         QStringLiteral("object-too-large"), QStringLiteral("Over 1048576 bytes.")},
        {"the account's quota, whatever the text", 413, body("quota-exceeded", "Over 3145728 bytes."),
         QStringLiteral("quota-exceeded"), QStringLiteral("Over 3145728 bytes.")},
        {"an older server, the object's limit", 413, body("resource-exhausted", overObject),
         QStringLiteral("object-too-large"), QString::fromUtf8(overObject)},
        {"an older server, the account's quota", 413, body("resource-exhausted", overAccount),
         QStringLiteral("quota-exceeded"), QString::fromUtf8(overAccount)},
        {"no JSON at all", 413, "Payload Too Large", QStringLiteral("object-too-large"),
         QStringLiteral("HTTP 413")},
        {"too many uploads at once", 429, body("resource-exhausted", busy),
         QStringLiteral("resource-exhausted"), QString::fromUtf8(busy)},
        {"a server failing", 503, body("quota-exceeded", "busy"), QStringLiteral("unavailable"),
         QStringLiteral("busy")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cloud::CloudException e = fileStoreFailure(c.status, c.body);
        EXPECT_EQ(e.tag(), QString::fromLatin1(cloud::kStorageTag));
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
    }
}

} // namespace
} // namespace lunvik::services
