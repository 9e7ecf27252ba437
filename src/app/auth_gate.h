// The sign-in gate: a progress indicator until the first authentication event, then the sign-in
// screen or the home screen, built anew on every change of the state.
#pragma once

#include "cloud/auth.h"

#include <QWidget>
#include <optional>

class QVBoxLayout;

namespace lunvik::cloud {
class DatabaseService;
class MessagingService;
class StorageService;
} // namespace lunvik::cloud

namespace lunvik::app {

class AuthGate : public QWidget {
    Q_OBJECT
public:
    AuthGate(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
             cloud::MessagingService& messaging, QWidget* parent = nullptr);

    // The progress indicator, the AuthPage or the HomePage.
    [[nodiscard]] QWidget* child() const { return _child; }

private:
    void show(bool signedIn);

    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    cloud::StorageService& _storage;
    cloud::MessagingService& _messaging;
    QVBoxLayout* _layout = nullptr;
    QWidget* _child = nullptr;
    std::optional<bool> _signedIn;
    cloud::Subscription _subscription;
};

} // namespace lunvik::app
