// The rooms tab: the three public rooms; a tap opens the chat screen of that room.
#pragma once

#include "cloud/layout.h"

#include <QStringList>
#include <QWidget>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
class StorageService;
} // namespace lunvik::cloud

namespace lunvik::screens {

class RoomListPage : public QWidget {
    Q_OBJECT
public:
    // Each name is also the room's id in the database.
    static inline const QStringList& kRooms = cloud::publicRooms();

    RoomListPage(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
                 QWidget* parent = nullptr);

private:
    void _openRoom(const QString& roomId);

    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    cloud::StorageService& _storage;
};

} // namespace lunvik::screens
