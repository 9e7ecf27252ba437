// The document database over a CloudConnection, with a local view of this client's pending writes.
#pragma once

#include "cloud/database.h"
#include "platform/services/cloud_connection.h"

#include <QObject>
#include <memory>

namespace lunvik::services {

// A QObject that offers the cloud::DatabaseService interface. Everything it keeps sits behind one
// owned Impl, so code that includes this header does not depend on how writes and live queries are
// tracked.
class DatabaseClient : public QObject, public cloud::DatabaseService {
    Q_OBJECT
public:
    explicit DatabaseClient(CloudConnection* connection, QObject* parent = nullptr);
    // Declared here and defined where Impl is complete, because the unique_ptr cannot delete a
    // type that is only forward-declared.
    ~DatabaseClient() override;

    QCoro::Task<void> commit(std::vector<core::Write> writes) override;
    [[nodiscard]] cloud::Subscription
    listen(core::Query query, QObject* context,
           std::function<void(const cloud::QuerySnapshot&)> onSnapshot) override;
    [[nodiscard]] cloud::WindowedSubscription
    listenWindowed(core::Query query, QObject* context,
                   std::function<void(const cloud::QuerySnapshot&)> onSnapshot) override;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace lunvik::services
