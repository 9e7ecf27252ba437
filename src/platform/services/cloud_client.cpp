#include "platform/services/cloud_client.h"

#include <QCoreApplication>

namespace lunvik::services {

namespace {

std::unique_ptr<SessionStore> sessionStore(SessionKeeping keeping, const QUrl& url) {
    if (keeping == SessionKeeping::CredentialStore) {
        return std::make_unique<KeychainSessionStore>(QString::fromLatin1(CloudClient::kKeychainService),
                                                      CloudClient::keychainKey(url));
    }
    return std::make_unique<MemorySessionStore>();
}

} // namespace

QString CloudClient::keychainKey(const QUrl& url) {
    return QStringLiteral("session ") + url.toString(QUrl::RemoveUserInfo);
}

CloudClient::CloudClient(QUrl url, QString pushFolder, QObject* parent)
    : CloudClient(std::move(url), std::move(pushFolder), SessionKeeping::InMemory, parent) {}

CloudClient::CloudClient(QUrl url, QString pushFolder, SessionKeeping keeping, QObject* parent)
    : QObject(parent), _connection(new CloudConnection(std::move(url), this)),
      // The authentication client first: its open hook (resume) must run before the database's
      // (listens and writes need the signed-in session).
      _auth(new AuthClient(_connection, sessionStore(keeping, _connection->url()), this)),
      _database(new DatabaseClient(_connection, this)),
      _storage(new FileStoreClient(
          _connection->url(), [auth = _auth] { return auth->sessionToken(); }, this)),
      _messaging(new PushClient(_connection, std::move(pushFolder), this)) {
    _connection->open();
}

// The services go before the connection they use, so that none of them outlives it.
CloudClient::~CloudClient() {
    delete _messaging;
    delete _storage;
    delete _database;
    delete _auth;
    delete _connection;
}

CloudClient& CloudClient::instance() {
    // Owned by the application object, so that it goes while Qt still runs.
    static CloudClient* const client =
        new CloudClient(cloudUrl(), QString(), SessionKeeping::CredentialStore, QCoreApplication::instance());
    return *client;
}

} // namespace lunvik::services
