#include "screens/chat/chat_page.h"

#include "platform/ui/app_bar.h"

#include <QVBoxLayout>

namespace lunvik::screens {

ChatPage::ChatPage(cloud::AuthService& auth, cloud::DatabaseService& db, QString roomId, QWidget* parent)
    : QWidget(parent), _auth(auth), _db(db), _roomId(std::move(roomId)) {
    (void)_auth;
    (void)_db;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _appBar = new ui::AppBar(QStringLiteral("Oda: ") + _roomId, this);
    layout->addWidget(_appBar);
    layout->addStretch(1);
}

} // namespace lunvik::screens
