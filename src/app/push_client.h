// The push-messaging hooks of start-up. Delivery itself comes later; on the desktop the permission
// request is granted at once and the background handler is only recorded.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>

namespace lunvik::app {

struct PushMessage {
    QString messageId;
    QVariantMap data;
};

enum class AuthorizationStatus { Authorized, Denied, NotDetermined };

struct NotificationSettings {
    AuthorizationStatus authorizationStatus = AuthorizationStatus::NotDetermined;
};

using BackgroundMessageHandler = QCoro::Task<void> (*)(PushMessage);

class PushClient {
public:
    [[nodiscard]] static PushClient& instance();

    // The default request: alerts, badges and sounds.
    QCoro::Task<NotificationSettings> requestPermission(bool alert = true, bool badge = true,
                                                        bool sound = true);
    void onBackgroundMessage(BackgroundMessageHandler handler) { _backgroundHandler = handler; }
    [[nodiscard]] BackgroundMessageHandler backgroundHandler() const { return _backgroundHandler; }

private:
    BackgroundMessageHandler _backgroundHandler = nullptr;
};

} // namespace lunvik::app
