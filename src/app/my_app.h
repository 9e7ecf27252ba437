// The application frame: name, theme, locale, and the window whose navigator starts at the splash.
#pragma once

#include "cloud/subscription.h"

#include <QMainWindow>

class QApplication;

namespace lunvik::cloud {
class AuthService;
class ConnectionStatus;
class DatabaseService;
class MessagingService;
class StorageService;
} // namespace lunvik::cloud

namespace lunvik::ui {
class ConnectionState;
class Navigator;
} // namespace lunvik::ui

namespace lunvik::app {

class MyApp : public QMainWindow {
    Q_OBJECT
public:
    MyApp(QApplication& application, cloud::AuthService& auth, cloud::DatabaseService& db,
          cloud::StorageService& storage, cloud::MessagingService& messaging, QWidget* parent = nullptr);

    [[nodiscard]] ui::Navigator* navigator() const { return _navigator; }
    [[nodiscard]] ui::ConnectionState* connectionState() const { return _connectionState; }

    // Every screen's title bar shows the connection banner while `status` is down.
    void watchConnection(cloud::ConnectionStatus& status);

private:
    ui::Navigator* _navigator = nullptr;
    ui::ConnectionState* _connectionState = nullptr;
    cloud::Subscription _connectionWatch;
};

} // namespace lunvik::app
