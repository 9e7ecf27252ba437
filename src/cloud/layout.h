// The document layout every screen shares: collections, ids, fields, and how readers treat absent and
// null fields. Every client of the same database relies on it, so names and kinds bind exactly.
#pragma once

#include "cloud/auth.h"
#include "cloud/database.h"
#include "core/path.h"
#include "core/value.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace lunvik::cloud {

// The three public rooms, in list order; each name is also the room's id. They have no document.
[[nodiscard]] const QStringList& publicRooms();

namespace paths {
[[nodiscard]] core::Path user(const QString& uid);
[[nodiscard]] core::Path users();
[[nodiscard]] core::Path room(const QString& roomId);
[[nodiscard]] core::Path messages(const QString& roomId);
} // namespace paths

// The pair id of a private room: the two uids joined by "_", the smaller first in plain code-unit
// order. The same uid twice gives it twice.
[[nodiscard]] QString privateRoomId(const QString& a, const QString& b);

// Readers' conversions. A field that is absent, null or a server time not yet set reads as null.
[[nodiscard]] bool readsAsNull(const core::Value* value);
// Strings as they are; null as nullopt; other kinds as their text (true, 12, 1.5).
[[nodiscard]] std::optional<QString> readString(const core::Value* value);
// An absent or null array reads as empty; elements that are not strings are skipped.
[[nodiscard]] QStringList readStringList(const core::Value* value);
[[nodiscard]] std::optional<core::Timestamp> readTimestamp(const core::Value* value);

[[nodiscard]] core::Value nullable(const std::optional<QString>& text);
[[nodiscard]] core::Array uidArray(const QStringList& uids);

// A point in time in the computer's local time zone, to the microsecond: QDateTime holds it to the
// millisecond, `microsecond` is the whole sub-second part (0..999999).
struct LocalTime {
    QDateTime dateTime;
    int microsecond = 0;
};
// seconds * 1,000,000 + nanos / 1,000 (rounded down), as local date and time.
[[nodiscard]] LocalTime toLocalTime(core::Timestamp t);
[[nodiscard]] std::int64_t toMicroseconds(core::Timestamp t);

// users/{uid}
struct UserDocument {
    std::optional<QString> email;
    std::optional<QString> displayName;
    std::optional<QString> photoURL;
    QStringList friends;
    QStringList pending; // incoming requests: people who asked this user
    QStringList sent;    // outgoing requests: people this user asked
    QStringList tokens;
    std::optional<core::Timestamp> createdAt;

    [[nodiscard]] static UserDocument read(const core::Map& data);

    // How the people list names a person: displayName, else email, else the document id.
    [[nodiscard]] QString listTitle(const QString& id) const;
    // The people list's second line: email, else nothing.
    [[nodiscard]] QString listSubtitle() const;

    // The registration write (a merged set): the eight fields, arrays empty, createdAt the server time.
    [[nodiscard]] static Fields registration(const std::optional<QString>& email,
                                             const std::optional<QString>& displayName,
                                             const std::optional<QString>& photoURL);
};

// rooms/{pair id}: written only for private rooms.
struct RoomDocument {
    std::optional<QString> type; // "private"
    QStringList members;         // the accepter first, then the asker
    std::optional<core::Timestamp> createdAt;

    [[nodiscard]] static RoomDocument read(const core::Map& data);
    [[nodiscard]] static Fields privateRoom(const QString& accepter, const QString& asker);
};

// rooms/{room}/messages/{id}
struct MessageDocument {
    std::optional<QString> text;
    std::optional<QString> imageUrl;
    std::optional<QString> fileUrl;
    std::optional<QString> fileName;
    std::optional<QString> uid;
    std::optional<QString> user;              // display name, else e-mail, at sending
    std::optional<QString> photoURL;          // the sender's avatar
    std::optional<core::Timestamp> timestamp; // null until the server has set it
    QStringList seenBy;

    [[nodiscard]] static MessageDocument read(const core::Map& data);
    // Single fields, read as read() reads them, for lists that look at many messages for one field
    // (a long text is not converted to find a row's day).
    [[nodiscard]] static std::optional<core::Timestamp> readTimestamp(const core::Map& data);
    [[nodiscard]] static std::optional<QString> readImageUrl(const core::Map& data);
    [[nodiscard]] static std::optional<QString> readPhotoURL(const core::Map& data);

    // The sender's name as the chat shows it: `user`, else nothing.
    [[nodiscard]] QString senderName() const;
    // Whether the bubble has a text part: the text (null read as empty) is not empty.
    [[nodiscard]] bool hasText() const;
    // A file's label: fileName, else "Dosya".
    [[nodiscard]] QString fileLabel() const;

    // The nine fields of a new message, in order: the content's "text", "imageUrl", "fileUrl" and
    // "fileName" (null when missing), the sender's uid, display name (else e-mail), photo URL, the
    // server time and seenBy holding only the sender.
    [[nodiscard]] static Fields create(const QMap<QString, QString>& content, const SessionUser& sender);
    // An edit's update: the new text.
    [[nodiscard]] static Fields textEdit(const QString& text);
    // A read receipt's update: uid joins seenBy (an array union).
    [[nodiscard]] static Fields markSeen(const QString& uid);
};

} // namespace lunvik::cloud
