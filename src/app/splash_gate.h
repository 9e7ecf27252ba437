// The splash screen: "Lunvik" for 800 ms, then the sign-in gate takes its place for good.
#pragma once

#include <QWidget>
#include <memory>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
class MessagingService;
class StorageService;
} // namespace lunvik::cloud

namespace lunvik::app {

class SplashGateState;

class SplashGate : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDelayMs = 800;

    SplashGate(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
               cloud::MessagingService& messaging, QWidget* parent = nullptr);
    ~SplashGate() override;

private:
    friend class SplashGateState;
    std::unique_ptr<SplashGateState> d;
};

} // namespace lunvik::app
