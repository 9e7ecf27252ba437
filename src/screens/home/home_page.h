// The home screen: title bar with sign-out, the selected tab's content, the two destinations.
#pragma once

#include <QWidget>

class QVBoxLayout;

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
class StorageService;
} // namespace lunvik::cloud

namespace lunvik::ui {
class AppBar;
class BottomNavigationBar;
} // namespace lunvik::ui

namespace lunvik::screens {

class HomePage : public QWidget {
    Q_OBJECT
public:
    HomePage(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
             QWidget* parent = nullptr);

    [[nodiscard]] int tabIndex() const { return _tabIndex; }
    // The RoomListPage or the FriendsPage.
    [[nodiscard]] QWidget* body() const { return _body; }
    [[nodiscard]] ui::AppBar* appBar() const { return _appBar; }
    [[nodiscard]] ui::BottomNavigationBar* navigationBar() const { return _navigationBar; }

private:
    void _selectTab(int index);
    void _signOut();

    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    cloud::StorageService& _storage;
    ui::AppBar* _appBar = nullptr;
    ui::BottomNavigationBar* _navigationBar = nullptr;
    QVBoxLayout* _layout = nullptr;
    QWidget* _body = nullptr;
    int _tabIndex = 0;
};

} // namespace lunvik::screens
