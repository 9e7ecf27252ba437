#include "screens/friends/friends_page.h"

namespace lunvik::screens {

FriendsPage::FriendsPage(cloud::AuthService& auth, cloud::DatabaseService& db, QWidget* parent)
    : QWidget(parent), _auth(auth), _db(db) {
    (void)_auth;
    (void)_db;
}

} // namespace lunvik::screens
