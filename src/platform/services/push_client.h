// Push messaging over a CloudConnection. The device's token comes from the server for this
// installation, whose secret id is kept in the per-user application data folder; messages arrive
// over the same socket as everything else.
#pragma once

#include "cloud/messaging.h"
#include "platform/services/cloud_connection.h"

#include <QObject>
#include <exception>
#include <functional>
#include <memory>

namespace lunvik::services {

class PushClient : public QObject, public cloud::MessagingService {
    Q_OBJECT
public:
    // `installationFolder` holds the installation's id; empty: a folder of the per-user application
    // data location. Two programs running at once on one folder get two installations.
    explicit PushClient(CloudConnection* connection, QString installationFolder = {},
                        QObject* parent = nullptr);
    ~PushClient() override;

    QCoro::Task<cloud::NotificationSettings> requestPermission(bool alert = true, bool badge = true,
                                                               bool sound = true, bool provisional = false,
                                                               bool critical = false,
                                                               bool announcement = false) override;
    void onBackgroundMessage(cloud::BackgroundMessageHandler handler) override;
    QCoro::Task<std::optional<QString>> getToken() override;
    [[nodiscard]] cloud::Subscription
    onMessage(QObject* context, std::function<void(const cloud::RemoteMessage&)> handler) override;

    [[nodiscard]] cloud::BackgroundMessageHandler backgroundHandler() const;
    // How a message that came in the background is shown, where the desktop offers a way.
    using SystemNotifier = std::function<void(const QString& title, const QString& body)>;
    void setSystemNotifier(SystemNotifier notifier);
    // Where a failure of the background handler goes (by default cloud::reportUncaught).
    void setUncaughtErrorHandler(std::function<void(std::exception_ptr)> handler);

    // A window of the application is shown and not minimised.
    [[nodiscard]] static bool applicationInForeground();

signals:
    // Each message for this device, once it has been handed on.
    void messageReceived(const cloud::RemoteMessage& message, bool foreground);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace lunvik::services
