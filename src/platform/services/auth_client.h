// The authentication service over a CloudConnection.
#pragma once

#include "cloud/auth.h"
#include "platform/services/cloud_connection.h"

#include <QObject>
#include <QPointer>
#include <optional>
#include <string>

namespace lunvik::services {

class AuthClient : public QObject, public cloud::AuthService {
    Q_OBJECT
public:
    explicit AuthClient(CloudConnection* connection, QObject* parent = nullptr);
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
