// Notifications of the desktop itself (outside the window), where the desktop offers them: how a
// push message is shown while no window of the application is in front.
#pragma once

#include <QString>

namespace lunvik::ui {

// False when the desktop has no way to show one (no system tray, or no messages from it).
bool showSystemNotification(const QString& title, const QString& body);

} // namespace lunvik::ui
