// The friends tab: people search and friend requests (still to come).
#pragma once

#include <QWidget>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
} // namespace lunvik::cloud

namespace lunvik::screens {

class FriendsPage : public QWidget {
    Q_OBJECT
public:
    FriendsPage(cloud::AuthService& auth, cloud::DatabaseService& db, QWidget* parent = nullptr);

private:
    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
};

} // namespace lunvik::screens
