// The authentication service over a CloudConnection.
#pragma once

#include "cloud/auth.h"
#include "platform/services/cloud_connection.h"
#include "platform/services/session_store.h"

#include <QObject>
#include <QPointer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace lunvik::services {

class AuthClient : public QObject, public cloud::AuthService {
    Q_OBJECT
public:
    // Account requests (sign-in, registration, profile updates, sign-out) that get no answer in this
    // time fail as "unavailable".
    static constexpr std::chrono::seconds kAccountDeadline{10};

    // Sessions in memory only: every run starts signed out.
    explicit AuthClient(CloudConnection* connection, QObject* parent = nullptr);
    // Sessions kept in `store` (taken over): the state stream starts once the store has been read,
    // with the session an earlier run kept.
    AuthClient(CloudConnection* connection, std::unique_ptr<SessionStore> store, QObject* parent = nullptr);
    ~AuthClient() override;

    [[nodiscard]] cloud::Subscription
    authStateChanges(QObject* context, std::function<void(std::optional<cloud::SessionUser>)> onEvent,
                     std::function<void(const cloud::CloudException&)> onError = {}) override;
    [[nodiscard]] std::optional<cloud::SessionUser> currentUser() const override;
    QCoro::Task<void> signInWithEmailAndPassword(QString email, QString password) override;
    QCoro::Task<cloud::UserCredential> createUserWithEmailAndPassword(QString email,
                                                                      QString password) override;
    QCoro::Task<void> updateDisplayName(QString displayName) override;
    QCoro::Task<void> updatePhotoURL(QString photoURL) override;
    QCoro::Task<void> signOut() override;

    // The signed-in session's token, for the other services' requests (never shown or logged).
    [[nodiscard]] std::optional<std::string> sessionToken() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace lunvik::services
