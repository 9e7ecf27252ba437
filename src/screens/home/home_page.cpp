#include "screens/home/home_page.h"

#include "cloud/auth.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/bottom_navigation_bar.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/friends/friends_page.h"
#include "screens/home/room_list_page.h"

#include <QVBoxLayout>

namespace lunvik::screens {

HomePage::HomePage(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
                   QWidget* parent)
    : QWidget(parent), _auth(auth), _db(db), _storage(storage), _layout(new QVBoxLayout(this)) {
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);

    _appBar = new ui::AppBar(QStringLiteral("Lunvik"), this);
    ui::IconButton* signOut = _appBar->addAction(QStringLiteral("logout"), QStringLiteral("Çıkış"));
    connect(signOut, &QAbstractButton::clicked, this, &HomePage::_signOut);
    _layout->addWidget(_appBar);

    _body = new RoomListPage(_auth, _db, _storage, this);
    _layout->addWidget(_body, 1);

    _navigationBar = new ui::BottomNavigationBar(this);
    _navigationBar->addDestination(QStringLiteral("chat_bubble_outline"), QStringLiteral("Odalar"));
    _navigationBar->addDestination(QStringLiteral("group_outlined"), QStringLiteral("Arkadaşlar"));
    _navigationBar->setCurrentIndex(_tabIndex);
    connect(_navigationBar, &ui::BottomNavigationBar::destinationSelected, this, &HomePage::_selectTab);
    _layout->addWidget(_navigationBar);
}

void HomePage::_selectTab(int index) {
    if (index == _tabIndex) {
        return;
    }
    _tabIndex = index;
    _navigationBar->setCurrentIndex(_tabIndex);
    // Only the selected tab exists: the other one starts afresh next time.
    QWidget* next = _tabIndex == 0 ? static_cast<QWidget*>(new RoomListPage(_auth, _db, _storage, this))
                                   : static_cast<QWidget*>(new FriendsPage(_auth, _db, this));
    _layout->replaceWidget(_body, next);
    _body->hide();
    _body->deleteLater();
    _body = next;
    _body->show();
}

void HomePage::_signOut() {
    // Not awaited: the gate swaps this screen out when the state stream reports no user.
    ui::spawn(_auth.signOut());
}

} // namespace lunvik::screens
