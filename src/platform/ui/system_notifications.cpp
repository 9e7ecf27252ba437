#include "platform/ui/system_notifications.h"

#include "platform/ui/icons.h"

#include <QApplication>
#include <QSystemTrayIcon>

namespace lunvik::ui {

bool showSystemNotification(const QString& title, const QString& body) {
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) {
        return false;
    }
    // One icon for the run, shown from the first notification on; it goes with the application.
    static QSystemTrayIcon* const tray = [] {
        auto* icon = new QSystemTrayIcon(qApp);
        const QIcon own = QApplication::windowIcon();
        icon->setIcon(own.isNull() ? ui::icon(QStringLiteral("chat_bubble_outline"), 32) : own);
        icon->setToolTip(QGuiApplication::applicationDisplayName());
        icon->show();
        return icon;
    }();
    tray->showMessage(title, body, QSystemTrayIcon::Information);
    return true;
}

} // namespace lunvik::ui
