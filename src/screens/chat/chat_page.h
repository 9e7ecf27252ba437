// The chat screen of one room (its message list and composer are still to come).
#pragma once

#include <QString>
#include <QWidget>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
} // namespace lunvik::cloud

namespace lunvik::ui {
class AppBar;
}

namespace lunvik::screens {

class ChatPage : public QWidget {
    Q_OBJECT
public:
    ChatPage(cloud::AuthService& auth, cloud::DatabaseService& db, QString roomId, QWidget* parent = nullptr);

    [[nodiscard]] const QString& roomId() const { return _roomId; }
    [[nodiscard]] ui::AppBar* appBar() const { return _appBar; }

private:
    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    QString _roomId;
    ui::AppBar* _appBar = nullptr;
};

} // namespace lunvik::screens
