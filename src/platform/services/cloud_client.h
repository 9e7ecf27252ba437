// One client instance of Lunvik Cloud: its connection, authentication and database. The
// application uses one default instance; tests create several.
#pragma once

#include <QObject>
#include <QUrl>

#include "platform/services/auth_client.h"
#include "platform/services/cloud_connection.h"
#include "platform/services/database_client.h"

namespace lunvik::services {

class CloudClient : public QObject {
    Q_OBJECT
public:
    explicit CloudClient(QUrl url, QObject* parent = nullptr);
    ~CloudClient() override;

    [[nodiscard]] CloudConnection& connection() { return *_connection; }
    [[nodiscard]] AuthClient& auth() { return *_auth; }
    [[nodiscard]] DatabaseClient& database() { return *_database; }

    // The application's instance, created on first use with cloudUrl(); lives until the
    // application ends.
    [[nodiscard]] static CloudClient& instance();

private:
    CloudConnection* _connection;
    AuthClient* _auth;
    DatabaseClient* _database;
};

} // namespace lunvik::services
