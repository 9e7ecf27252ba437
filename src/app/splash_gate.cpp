/*
 * Shows a centred title until a single-shot timer fires, then asks the navigator around the screen
 * to put a new AuthGate in its place. The service references wait in the private state object
 * until then, so the services must outlive the splash.
 */
#include "app/splash_gate.h"

#include "app/auth_gate.h"
#include "platform/ui/navigator.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace lunvik::app {

class SplashGateState {
public:
    SplashGateState(SplashGate* gate, cloud::AuthService& auth, cloud::DatabaseService& db,
                    cloud::StorageService& storage, cloud::MessagingService& messaging)
        : q(gate), _auth(auth), _db(db), _storage(storage), _messaging(messaging) {}

    void _showGate() {
        // With no navigator around it the splash stays, and no gate is built.
        if (ui::Navigator* navigator = ui::Navigator::of(q)) {
            navigator->replace(new AuthGate(_auth, _db, _storage, _messaging));
        }
    }

    SplashGate* q;
    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    cloud::StorageService& _storage;
    cloud::MessagingService& _messaging;
};

SplashGate::SplashGate(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
                       cloud::MessagingService& messaging, QWidget* parent)
    : QWidget(parent), d(std::make_unique<SplashGateState>(this, auth, db, storage, messaging)) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Lunvik"), this);
    QFont font = title->font();
    font.setPixelSize(28);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    // The one delay of the program; with this screen, it goes.
    QTimer::singleShot(kDelayMs, this, [this] { d->_showGate(); });
}

// Defined here, where SplashGateState is complete: unique_ptr needs the full type to delete it.
SplashGate::~SplashGate() = default;

} // namespace lunvik::app
