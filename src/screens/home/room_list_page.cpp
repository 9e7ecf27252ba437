#include "screens/home/room_list_page.h"

#include "platform/ui/list_tile.h"
#include "platform/ui/navigator.h"
#include "platform/ui/readable_width.h"
#include "screens/chat/chat_page.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace lunvik::screens {

RoomListPage::RoomListPage(cloud::AuthService& auth, cloud::DatabaseService& db,
                           cloud::StorageService& storage, QWidget* parent)
    : QWidget(parent), _auth(auth), _db(db), _storage(storage) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new ui::ReadableWidth(ui::ReadableWidth::kList, scroll);
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    for (const QString& room : kRooms) {
        auto* row = new ui::ListTile(room, content);
        row->setTrailingIcon(QStringLiteral("arrow_forward_ios"), 16);
        connect(row, &QAbstractButton::clicked, this, [this, room] { _openRoom(room); });
        list->addWidget(row);
        if (focusProxy() == nullptr) {
            setFocusProxy(row);
        }
    }
    list->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);
}

void RoomListPage::_openRoom(const QString& roomId) {
    if (ui::Navigator* navigator = ui::Navigator::of(this)) {
        navigator->push(new ChatPage(_auth, _db, _storage, roomId));
    }
}

} // namespace lunvik::screens
