// The home screen: title bar with sign-out, the selected tab's content, the two destinations; and,
// while it is up, this device's push token in the profile and push messages shown as notices.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
class MessagingService;
class StorageService;
struct RemoteMessage;
} // namespace lunvik::cloud

namespace lunvik::ui {
class AppBar;
class BottomNavigationBar;
} // namespace lunvik::ui

namespace lunvik::screens {

class HomePageState;

class HomePage : public QWidget {
    Q_OBJECT
public:
    HomePage(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
             cloud::MessagingService& messaging, QWidget* parent = nullptr);
    ~HomePage() override;

    [[nodiscard]] int tabIndex() const;
    // The RoomListPage or the FriendsPage.
    [[nodiscard]] QWidget* body() const;
    [[nodiscard]] ui::AppBar* appBar() const;
    [[nodiscard]] ui::BottomNavigationBar* navigationBar() const;

    // What a push message shows as its notice.
    [[nodiscard]] static QString noticeText(const cloud::RemoteMessage& message);

private:
    friend class HomePageState;
    std::unique_ptr<HomePageState> d;
};

} // namespace lunvik::screens
