// Push messaging as the application uses it: permission, the background handler, this device's
// token, and the messages that arrive while the application is in front.
#pragma once

#include "cloud/errors.h"
#include "cloud/subscription.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace lunvik::cloud {

inline constexpr const char* kMessagingTag = "lunvik_messaging";

struct RemoteNotification {
    std::optional<QString> title;
    std::optional<QString> body;
    bool operator==(const RemoteNotification&) const = default;
};

struct RemoteMessage {
    QString messageId;
    std::int64_t sentTime = 0; // milliseconds since 1970
    std::optional<RemoteNotification> notification;
    QMap<QString, QString> data;
    bool operator==(const RemoteMessage&) const = default;
};

enum class AuthorizationStatus { Authorized, Denied, NotDetermined, Provisional };

struct NotificationSettings {
    AuthorizationStatus authorizationStatus = AuthorizationStatus::NotDetermined;
};

// Runs for a message that arrives while no window of the application is in front.
using BackgroundMessageHandler = QCoro::Task<void> (*)(RemoteMessage);

class MessagingService {
public:
    virtual ~MessagingService() = default;

    // The default request: alerts, badges and sounds. Granted at once on the desktop.
    virtual QCoro::Task<NotificationSettings> requestPermission(bool alert = true, bool badge = true,
                                                                bool sound = true, bool provisional = false,
                                                                bool critical = false,
                                                                bool announcement = false) = 0;
    virtual void onBackgroundMessage(BackgroundMessageHandler handler) = 0;
    // This device's token; from then on the device receives its messages. Throws CloudException
    // (tag kMessagingTag) on failure.
    virtual QCoro::Task<std::optional<QString>> getToken() = 0;
    // Messages that arrive while a window of the application is in front, on the UI thread; never
    // after `context` is destroyed or the subscription dropped.
    [[nodiscard]] virtual Subscription onMessage(QObject* context,
                                                 std::function<void(const RemoteMessage&)> handler) = 0;
};

} // namespace lunvik::cloud
