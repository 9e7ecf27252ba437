#include "cloud/layout.h"

#include "core/rooms.h"

#include <QTimeZone>
#include <cmath>

namespace lunvik::cloud {
namespace {

std::string utf8(const QString& s) {
    return s.toStdString();
}

// The length is passed along, so a zero byte inside the text does not cut it short.
QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const core::Value* field(const core::Map& data, std::string_view name) {
    return data.find(name);
}

} // namespace

const QStringList& publicRooms() {
    // Built once, on the first call; callers can keep the reference because the list lives until
    // the program ends.
    static const QStringList rooms = [] {
        QStringList names;
        for (std::string_view room : core::kPublicRooms) {
            names.push_back(QString::fromUtf8(room.data(), static_cast<qsizetype>(room.size())));
        }
        return names;
    }();
    return rooms;
}

namespace paths {
core::Path users() {
    return core::Path::parse("users");
}
core::Path user(const QString& uid) {
    return users().child(utf8(uid));
}
core::Path room(const QString& roomId) {
    return core::Path::parse("rooms").child(utf8(roomId));
}
core::Path messages(const QString& roomId) {
    return room(roomId).child("messages");
}
} // namespace paths

QString privateRoomId(const QString& a, const QString& b) {
    return QString::fromStdString(core::privateRoomId(utf8(a), utf8(b)));
}

bool readsAsNull(const core::Value* value) {
    return value == nullptr || value->isNull() || value->type() == core::ValueType::PendingTimestamp;
}

std::optional<QString> readString(const core::Value* value) {
    // Tested before the switch, so value can be dereferenced below and the Null and
    // PendingTimestamp cases there are listed just for completeness.
    if (readsAsNull(value)) {
        return std::nullopt;
    }
    switch (value->type()) {
    case core::ValueType::String:
        return fromUtf8(*value->asString());
    case core::ValueType::Boolean:
        return *value->asBool() ? QStringLiteral("true") : QStringLiteral("false");
    case core::ValueType::Integer:
        return QString::number(*value->asInteger());
    case core::ValueType::Double: {
        double d = *value->asDouble();
        if (std::isnan(d)) {
            return QStringLiteral("NaN");
        }
        if (std::isinf(d)) {
            return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
        }
        // The shortest digits that give the same double back: 1.5 is "1.5" and 12.0 is "12", the
        // same text as the integer 12.
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case core::ValueType::Timestamp: {
        // The text stops at milliseconds; the microseconds that toLocalTime() also returns are
        // left out.
        return toLocalTime(*value->asTimestamp()).dateTime.toString(Qt::ISODateWithMs);
    }
    case core::ValueType::Array:
    case core::ValueType::Map:
    case core::ValueType::Null:
    case core::ValueType::PendingTimestamp:
        break;
    }
    // Arrays and maps have no text form and look to the caller like an absent field.
    return std::nullopt;
}

QStringList readStringList(const core::Value* value) {
    QStringList out;
    if (value == nullptr || !value->isArray()) {
        return out;
    }
    for (const core::Value& e : *value->asArray()) {
        // Skipping shortens the list, so positions in the result need not match positions in the
        // stored array.
        if (const std::string* s = e.asString()) {
            out.push_back(fromUtf8(*s));
        }
    }
    return out;
}

std::optional<core::Timestamp> readTimestamp(const core::Value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const core::Timestamp* t = value->asTimestamp()) {
        return *t;
    }
    return std::nullopt;
}

// A missing text becomes an explicit null in the document, while an empty string stays an empty
// string.
core::Value nullable(const std::optional<QString>& text) {
    return text ? core::Value(utf8(*text)) : core::Value();
}

core::Array uidArray(const QStringList& uids) {
    core::Array out;
    out.reserve(static_cast<std::size_t>(uids.size()));
    for (const QString& uid : uids) {
        out.emplace_back(utf8(uid));
    }
    return out;
}

std::int64_t toMicroseconds(core::Timestamp t) {
    // nanos is in [0, 1e9), so the division already rounds down also for times before 1970.
    return t.seconds * 1'000'000 + t.nanos / 1'000;
}

LocalTime toLocalTime(core::Timestamp t) {
    std::int64_t micros = toMicroseconds(t);
    // Rounds down, where plain division would round toward zero: -1 microsecond gives -((1 + 999)
    // / 1000) = -1 millisecond, not 0. The date then stays at or before the exact time.
    std::int64_t millis = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    LocalTime out;
    out.dateTime = QDateTime::fromMSecsSinceEpoch(millis, QTimeZone::systemTimeZone());
    // The remainder of a negative number is negative, so one second is added: -1 becomes 999,999,
    // which agrees with the .999 that the rounded-down milliseconds show.
    std::int64_t sub = micros % 1'000'000;
    out.microsecond = static_cast<int>(sub < 0 ? sub + 1'000'000 : sub);
    return out;
}

// ---- users ----

UserDocument UserDocument::read(const core::Map& data) {
    UserDocument u;
    u.email = readString(field(data, "email"));
    u.displayName = readString(field(data, "displayName"));
    u.photoURL = readString(field(data, "photoURL"));
    u.friends = readStringList(field(data, "friends"));
    u.pending = readStringList(field(data, "pending"));
    u.sent = readStringList(field(data, "sent"));
    u.tokens = readStringList(field(data, "tokens"));
    u.createdAt = readTimestamp(field(data, "createdAt"));
    return u;
}

QString UserDocument::listTitle(const QString& id) const {
    // Being present is what counts: an empty displayName is still used and does not fall through
    // to the e-mail.
    if (displayName) {
        return *displayName;
    }
    if (email) {
        return *email;
    }
    return id;
}

QString UserDocument::listSubtitle() const {
    return email.value_or(QString());
}

Fields UserDocument::registration(const std::optional<QString>& email,
                                  const std::optional<QString>& displayName,
                                  const std::optional<QString>& photoURL) {
    // The lists are written as explicit empty arrays, so even a merged write replaces whatever
    // friends, requests and tokens the profile held. A token written earlier would be lost, which
    // is why RegistrationFence exists.
    return {
        {"email", nullable(email)},
        {"displayName", nullable(displayName)},
        {"photoURL", nullable(photoURL)},
        {"friends", core::Value(core::Array{})},
        {"pending", core::Value(core::Array{})},
        {"sent", core::Value(core::Array{})},
        {"tokens", core::Value(core::Array{})},
        {"createdAt", FieldValue::serverTimestamp()},
    };
}

// ---- rooms ----

RoomDocument RoomDocument::read(const core::Map& data) {
    RoomDocument r;
    r.type = readString(field(data, "type"));
    r.members = readStringList(field(data, "members"));
    r.createdAt = readTimestamp(field(data, "createdAt"));
    return r;
}

// The member order carries meaning, accepter first, and uidArray() keeps it. The room's id does
// not depend on it, since privateRoomId() sorts the two uids.
Fields RoomDocument::privateRoom(const QString& accepter, const QString& asker) {
    return {
        {"type", core::Value("private")},
        {"members", core::Value(uidArray({accepter, asker}))},
        {"createdAt", FieldValue::serverTimestamp()},
    };
}

// ---- messages ----

MessageDocument MessageDocument::read(const core::Map& data) {
    MessageDocument m;
    m.text = readString(field(data, "text"));
    m.imageUrl = readString(field(data, "imageUrl"));
    m.fileUrl = readString(field(data, "fileUrl"));
    m.fileName = readString(field(data, "fileName"));
    m.uid = readString(field(data, "uid"));
    m.user = readString(field(data, "user"));
    m.photoURL = readString(field(data, "photoURL"));
    m.timestamp = readTimestamp(data);
    m.seenBy = readStringList(field(data, "seenBy"));
    return m;
}

std::optional<core::Timestamp> MessageDocument::readTimestamp(const core::Map& data) {
    return cloud::readTimestamp(field(data, "timestamp"));
}

std::optional<QString> MessageDocument::readImageUrl(const core::Map& data) {
    return readString(field(data, "imageUrl"));
}

std::optional<QString> MessageDocument::readPhotoURL(const core::Map& data) {
    return readString(field(data, "photoURL"));
}

QString MessageDocument::senderName() const {
    return user.value_or(QString());
}

bool MessageDocument::hasText() const {
    return text && !text->isEmpty();
}

QString MessageDocument::fileLabel() const {
    // The default label applies to a missing name; an empty stored name gives an empty label.
    return fileName.value_or(QStringLiteral("Dosya"));
}

Fields MessageDocument::create(const QMap<QString, QString>& content, const SessionUser& sender) {
    // A key missing from content gives null rather than no field, so each message has the same
    // nine fields. Keys other than the four looked up below are ignored.
    auto part = [&](const char* key) -> core::Value {
        auto it = content.find(QString::fromLatin1(key));
        return it == content.end() ? core::Value() : core::Value(utf8(*it));
    };
    // Fixed at sending time: a later change of name does not alter messages already written. With
    // neither name nor e-mail the field is null.
    std::optional<QString> user = sender.displayName ? sender.displayName : sender.email;
    return {
        {"text", part("text")},
        {"imageUrl", part("imageUrl")},
        {"fileUrl", part("fileUrl")},
        {"fileName", part("fileName")},
        {"uid", core::Value(utf8(sender.uid))},
        {"user", nullable(user)},
        {"photoURL", nullable(sender.photoURL)},
        {"timestamp", FieldValue::serverTimestamp()},
        {"seenBy", core::Value(uidArray({sender.uid}))},
    };
}

Fields MessageDocument::textEdit(const QString& text) {
    return {{"text", core::Value(utf8(text))}};
}

Fields MessageDocument::markSeen(const QString& uid) {
    return {{"seenBy", FieldValue::arrayUnion({core::Value(utf8(uid))})}};
}

} // namespace lunvik::cloud
