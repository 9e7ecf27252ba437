// The application frame: name, theme, locale, and the window whose navigator starts at the splash.
#pragma once

#include <QMainWindow>

class QApplication;

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
class MessagingService;
class StorageService;
} // namespace lunvik::cloud

namespace lunvik::ui {
class Navigator;
}

namespace lunvik::app {

class MyApp : public QMainWindow {
    Q_OBJECT
public:
    MyApp(QApplication& application, cloud::AuthService& auth, cloud::DatabaseService& db,
          cloud::StorageService& storage, cloud::MessagingService& messaging, QWidget* parent = nullptr);

    [[nodiscard]] ui::Navigator* navigator() const { return _navigator; }

private:
    ui::Navigator* _navigator = nullptr;
};

} // namespace lunvik::app
