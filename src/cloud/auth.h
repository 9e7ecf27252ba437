// The authentication service as the screens use it: e-mail and password accounts.
#pragma once

#include "cloud/errors.h"
#include "cloud/subscription.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace lunvik::cloud {

struct SessionUser {
    QString uid;
    std::optional<QString> email;
    std::optional<QString> displayName;
    std::optional<QString> photoURL;
    bool operator==(const SessionUser&) const = default;
};

// What account creation returns: the user as the service returned it at creation. Later profile
// updates do not change this copy.
struct UserCredential {
    std::optional<SessionUser> user;
};

class AuthService {
public:
    virtual ~AuthService() = default;

    // Delivers the present state shortly after subscribing (never inside this call), then one event
    // per sign-in, account creation and sign-out. Runs on the UI thread; never after `context` is
    // destroyed or the subscription dropped. onError (optional) gets a failure of the stream itself.
    [[nodiscard]] virtual Subscription
    authStateChanges(QObject* context, std::function<void(std::optional<SessionUser>)> onEvent,
                     std::function<void(const CloudException&)> onError = {}) = 0;
    // At once; after a profile update it carries the new values.
    [[nodiscard]] virtual std::optional<SessionUser> currentUser() const = 0;

    // Each throws CloudException (tag kAuthTag) on failure.
    virtual QCoro::Task<void> signInWithEmailAndPassword(QString email, QString password) = 0;
    virtual QCoro::Task<UserCredential> createUserWithEmailAndPassword(QString email, QString password) = 0;
    virtual QCoro::Task<void> updateDisplayName(QString displayName) = 0;
    virtual QCoro::Task<void> updatePhotoURL(QString photoURL) = 0;
    virtual QCoro::Task<void> signOut() = 0;
};

// The signed-in user, for an operation that needs one; throws CloudException (kAuthTag,
// "no-current-user") when nobody is signed in.
[[nodiscard]] inline SessionUser signedInUser(const AuthService& auth) {
    if (std::optional<SessionUser> user = auth.currentUser()) {
        return *std::move(user);
    }
    throw CloudException(QString::fromLatin1(kAuthTag), QStringLiteral("no-current-user"),
                         QStringLiteral("Nobody is signed in."));
}

} // namespace lunvik::cloud
