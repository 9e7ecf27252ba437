#include "app/my_app.h"

#include "app/splash_gate.h"
#include "cloud/connection_status.h"
#include "platform/ui/connection_state.h"
#include "platform/ui/navigator.h"
#include "platform/ui/notices.h"
#include "platform/ui/theme.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QScreen>

namespace lunvik::app {

MyApp::MyApp(QApplication& application, cloud::AuthService& auth, cloud::DatabaseService& db,
             cloud::StorageService& storage, cloud::MessagingService& messaging, QWidget* parent)
    : QMainWindow(parent) {
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Lunvik Chat"));
    QCoreApplication::setApplicationName(QStringLiteral("Lunvik Chat"));
    // The window's name, for the window manager's list and for screen readers.
    setWindowTitle(QStringLiteral("Lunvik Chat"));
    // No translations: the toolkit's own labels stay English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ui::Theme::apply(application, ui::Theme::kSeed);

    _navigator = new ui::Navigator(this);
    setCentralWidget(_navigator);
    new ui::Notices(this);
    _connectionState = new ui::ConnectionState(this);
    setMinimumSize(400, 600);
    // A desktop window, within the screen it opens on.
    QSize size(1000, 720);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        size = size.boundedTo(screen->availableGeometry().size());
    }
    resize(size.expandedTo(minimumSize()));

    _navigator->push(new SplashGate(auth, db, storage, messaging));
}

void MyApp::watchConnection(cloud::ConnectionStatus& status) {
    // The subscription reports changes only, so the present state is read here; otherwise a
    // connection already down would stay unshown until its next change.
    _connectionState->setDown(status.isDown());
    _connectionWatch =
        status.downChanges(this, [state = QPointer<ui::ConnectionState>(_connectionState)](bool down) {
            if (state) {
                state->setDown(down);
            }
        });
}

} // namespace lunvik::app
