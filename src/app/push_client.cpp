/*
 * Grants a permission request whatever its flags, and hands out one process-wide client built on
 * first use.
 */
#include "app/push_client.h"

namespace lunvik::app {

PushClient& PushClient::instance() {
    static PushClient client;
    return client;
}

QCoro::Task<NotificationSettings> PushClient::requestPermission(bool alert, bool badge, bool sound) {
    (void)alert;
    (void)badge;
    (void)sound;
    co_return NotificationSettings{AuthorizationStatus::Authorized};
}

} // namespace lunvik::app
