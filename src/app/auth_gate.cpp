#include "app/auth_gate.h"

#include "cloud/auth.h"
#include "platform/ui/progress_indicator.h"
#include "screens/accounts/auth_page.h"
#include "screens/home/home_page.h"

#include <QVBoxLayout>

namespace lunvik::app {

AuthGate::AuthGate(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
                   cloud::MessagingService& messaging, QWidget* parent)
    : QWidget(parent), _auth(auth), _db(db), _storage(storage), _messaging(messaging),
      _layout(new QVBoxLayout(this)) {
    _layout->setContentsMargins(0, 0, 0, 0);
    _child = new ui::ProgressIndicator(this);
    _layout->addWidget(_child);
    _subscription = _auth.authStateChanges(
        this, [this](std::optional<cloud::SessionUser> user) { show(user.has_value()); },
        [this](const cloud::CloudException&) { show(false); });
}

void AuthGate::show(bool signedIn) {
    // A profile change or a repeated state is no flip: the screen keeps its state.
    if (_signedIn == signedIn) {
        return;
    }
    _signedIn = signedIn;
    QWidget* next = signedIn
                        ? static_cast<QWidget*>(new screens::HomePage(_auth, _db, _storage, _messaging, this))
                        : static_cast<QWidget*>(new screens::AuthPage(_auth, _db, this));
    _layout->replaceWidget(_child, next);
    // Later: the old screen may be the one whose handler is running right now.
    _child->hide();
    _child->deleteLater();
    _child = next;
    _child->show();
    setFocusProxy(_child);
    if (isVisible()) {
        _child->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace lunvik::app
