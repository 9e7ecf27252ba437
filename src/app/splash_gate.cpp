#include "app/splash_gate.h"

#include "app/auth_gate.h"
#include "platform/ui/navigator.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace lunvik::app {

SplashGate::SplashGate(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
                       cloud::MessagingService& messaging, QWidget* parent)
    : QWidget(parent), _auth(auth), _db(db), _storage(storage), _messaging(messaging) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Lunvik"), this);
    QFont font = title->font();
    font.setPixelSize(28);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    QTimer::singleShot(kDelayMs, this, &SplashGate::_showGate);
}

void SplashGate::_showGate() {
    if (ui::Navigator* navigator = ui::Navigator::of(this)) {
        navigator->replace(new AuthGate(_auth, _db, _storage, _messaging));
    }
}

} // namespace lunvik::app
