// The splash screen: "Lunvik" for 800 ms, then the sign-in gate takes its place for good.
#pragma once

#include <QWidget>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
} // namespace lunvik::cloud

namespace lunvik::app {

class SplashGate : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDelayMs = 800;

    SplashGate(cloud::AuthService& auth, cloud::DatabaseService& db, QWidget* parent = nullptr);

private:
    void _showGate();

    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
};

} // namespace lunvik::app
