// One client instance of Lunvik Cloud: its connection, authentication, database, file store and
// push messaging. The application uses one default instance; tests create several.
#pragma once

#include "platform/services/auth_client.h"
#include "platform/services/cloud_connection.h"
#include "platform/services/database_client.h"
#include "platform/services/file_store_client.h"
#include "platform/services/push_client.h"

#include <QObject>
#include <QUrl>

namespace lunvik::services {

enum class SessionKeeping {
    InMemory,        // every run starts signed out
    CredentialStore, // the system's credential store (KeychainSessionStore), else memory
};

class CloudClient : public QObject {
    Q_OBJECT
public:
    // `pushFolder`: where the push client keeps its installation (empty: the default location).
    explicit CloudClient(QUrl url, QString pushFolder = {}, QObject* parent = nullptr);
    CloudClient(QUrl url, QString pushFolder, SessionKeeping keeping, QObject* parent = nullptr);

    // The credential store entry of the sessions on the server at `url`.
    static constexpr const char* kKeychainService = "Lunvik Chat";
    [[nodiscard]] static QString keychainKey(const QUrl& url);
    ~CloudClient() override;

    [[nodiscard]] CloudConnection& connection() { return *_connection; }
    [[nodiscard]] AuthClient& auth() { return *_auth; }
    [[nodiscard]] DatabaseClient& database() { return *_database; }
    [[nodiscard]] FileStoreClient& storage() { return *_storage; }
    [[nodiscard]] PushClient& messaging() { return *_messaging; }

    // The application's instance, created on first use with cloudUrl() and the credential store;
    // lives until the application ends.
    [[nodiscard]] static CloudClient& instance();

private:
    CloudConnection* _connection;
    AuthClient* _auth;
    DatabaseClient* _database;
    FileStoreClient* _storage;
    PushClient* _messaging;
};

} // namespace lunvik::services
