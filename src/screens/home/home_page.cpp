#include "screens/home/home_page.h"

#include "cloud/auth.h"
#include "cloud/database.h"
#include "cloud/messaging.h"
#include "cloud/registration_fence.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/bottom_navigation_bar.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/notices.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/friends/friends_page.h"
#include "screens/home/room_list_page.h"

#include <QPointer>
#include <QVBoxLayout>

namespace lunvik::screens {

// How long a push message's notice stays.
constexpr int kPushNoticeMs = 2000;

// The page's private half, owned by HomePage::d. It holds references to the four services, so they
// must outlive the page; the widgets it points to are children of the page and are deleted by Qt.
class HomePageState {
public:
    HomePageState(HomePage* page, cloud::AuthService& auth, cloud::DatabaseService& db,
                  cloud::StorageService& storage, cloud::MessagingService& messaging)
        : q(page), _auth(auth), _db(db), _storage(storage), _messaging(messaging) {}

    void build();
    void _selectTab(int index);
    void _signOut();
    // Not awaited: it runs to its end even when the screen goes first (a sign-out cancels nothing).
    static QCoro::Task<void> _setupPushToken(cloud::AuthService* auth, cloud::DatabaseService* db,
                                             cloud::MessagingService* messaging);
    void _listenForegroundMessages();

    HomePage* q;
    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    cloud::StorageService& _storage;
    cloud::MessagingService& _messaging;
    ui::AppBar* _appBar = nullptr;
    ui::BottomNavigationBar* _navigationBar = nullptr;
    QVBoxLayout* _layout = nullptr;
    QWidget* _body = nullptr;
    // 0 is the rooms tab and 1 the friends tab, in the order build() adds the destinations.
    int _tabIndex = 0;
    // Ends with the screen; a message for a screen that is gone is ignored besides.
    cloud::Subscription _foregroundMessages;
};

void HomePageState::build() {
    _layout = new QVBoxLayout(q);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);

    _appBar = new ui::AppBar(QStringLiteral("Lunvik"), q);
    ui::IconButton* signOut = _appBar->addAction(QStringLiteral("logout"), QStringLiteral("Çıkış"));
    QObject::connect(signOut, &QAbstractButton::clicked, q, [this] { _signOut(); });
    _layout->addWidget(_appBar);

    _body = new RoomListPage(_auth, _db, _storage, q);
    _layout->addWidget(_body, 1);
    q->setFocusProxy(_body);

    _navigationBar = new ui::BottomNavigationBar(q);
    _navigationBar->addDestination(QStringLiteral("chat_bubble_outline"), QStringLiteral("Odalar"));
    _navigationBar->addDestination(QStringLiteral("group_outlined"), QStringLiteral("Arkadaşlar"));
    _navigationBar->setCurrentIndex(_tabIndex);
    QObject::connect(_navigationBar, &ui::BottomNavigationBar::destinationSelected, q,
                     [this](int index) { _selectTab(index); });
    _layout->addWidget(_navigationBar);

    ui::spawn(_setupPushToken(&_auth, &_db, &_messaging));
    _listenForegroundMessages();
}

void HomePageState::_selectTab(int index) {
    if (index == _tabIndex) {
        return;
    }
    _tabIndex = index;
    _navigationBar->setCurrentIndex(_tabIndex);
    // Only the selected tab exists: the other one starts afresh next time.
    QWidget* next = _tabIndex == 0 ? static_cast<QWidget*>(new RoomListPage(_auth, _db, _storage, q))
                                   : static_cast<QWidget*>(new FriendsPage(_auth, _db, q));
    _layout->replaceWidget(_body, next);
    _body->hide();
    _body->deleteLater();
    _body = next;
    _body->show();
    // The tab's content takes the keyboard: left to Qt it lands on "Çıkış".
    q->setFocusProxy(_body);
    _body->setFocus(Qt::OtherFocusReason);
}

void HomePageState::_signOut() {
    // Not awaited: the gate swaps this screen out when the state stream reports no user.
    ui::spawn(_auth.signOut());
}

QCoro::Task<void> HomePageState::_setupPushToken(cloud::AuthService* auth, cloud::DatabaseService* db,
                                                 cloud::MessagingService* messaging) {
    // Read before the first co_await: the token goes to the account signed in now, and a sign-out
    // during the waits below must not change the uid that is written to.
    const cloud::SessionUser user = cloud::signedInUser(*auth);
    const std::optional<QString> token = co_await messaging->getToken();
    if (!token) {
        co_return;
    }
    // A registration under way writes a fresh profile with no tokens: this write goes after it.
    co_await cloud::RegistrationFence::cleared(db);
    cloud::Fields fields{{"tokens", cloud::FieldValue::arrayUnion({core::Value(token->toStdString())})}};
    co_await db->doc(QStringLiteral("users/") + user.uid).set(std::move(fields), cloud::SetOptions{true});
}

void HomePageState::_listenForegroundMessages() {
    const QPointer<HomePage> page(q);
    // The lambda holds a QPointer and not this: it turns null when the page is deleted, which a
    // plain pointer would not.
    _foregroundMessages = _messaging.onMessage(nullptr, [page](const cloud::RemoteMessage& message) {
        if (!page) {
            return; // signed out since: this screen is gone
        }
        // When no Notices is found from the page, the message is dropped.
        if (ui::Notices* notices = ui::Notices::of(page)) {
            notices->showNotice(HomePage::noticeText(message), kPushNoticeMs);
        }
    });
}

HomePage::HomePage(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
                   cloud::MessagingService& messaging, QWidget* parent)
    : QWidget(parent), d(std::make_unique<HomePageState>(this, auth, db, storage, messaging)) {
    d->build();
}

// Defaulted here and not in the header, where HomePageState is incomplete and unique_ptr could not
// delete it.
HomePage::~HomePage() = default;

int HomePage::tabIndex() const {
    return d->_tabIndex;
}

QWidget* HomePage::body() const {
    return d->_body;
}

ui::AppBar* HomePage::appBar() const {
    return d->_appBar;
}

ui::BottomNavigationBar* HomePage::navigationBar() const {
    return d->_navigationBar;
}

// Title "Genel" with body "Merhaba" gives "Genel: Merhaba", and without a body "Genel: ". A
// message with a body but no title gets the general text.
QString HomePage::noticeText(const cloud::RemoteMessage& message) {
    if (message.notification && message.notification->title) {
        return *message.notification->title + QStringLiteral(": ") +
               message.notification->body.value_or(QString());
    }
    return QStringLiteral("Yeni mesaj");
}

} // namespace lunvik::screens
