// The splash screen: "Lunvik" for 800 ms, then the sign-in gate takes its place for good.
#pragma once

#include <QWidget>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
class MessagingService;
class StorageService;
} // namespace lunvik::cloud

namespace lunvik::app {

class SplashGate : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDelayMs = 800;

    SplashGate(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
               cloud::MessagingService& messaging, QWidget* parent = nullptr);

private:
    void _showGate();

    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    cloud::StorageService& _storage;
    cloud::MessagingService& _messaging;
};

} // namespace lunvik::app
