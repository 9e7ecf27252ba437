// The document layout: ids, paths, the fields writers produce and how readers treat absent and null.
#include "cloud/layout.h"
#include "core/error.h"

#include <gtest/gtest.h>

namespace lunvik::cloud {
namespace {

using core::Array;
using core::Map;
using core::Value;

// Keeps order and duplicates, so comparing the result with a list also catches a field that moved
// or was written twice.
std::vector<std::string> names(const Fields& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
        out.push_back(f.first);
    }
    return out;
}

// Throws on a missing field, which fails the test at once instead of comparing against some
// default. The reference points into `fields` and must not outlive it.
const core::FieldValue& fieldOf(const Fields& fields, const std::string& name) {
    for (const auto& f : fields) {
        if (f.first == name) {
            return f.second;
        }
    }
    throw std::runtime_error("no field " + name);
}

// For fields written as literal values: std::get throws when the field holds a transform, such as
// a server timestamp. Returns a copy, so `fields` may be a temporary.
Value plain(const Fields& fields, const std::string& name) {
    return std::get<Value>(fieldOf(fields, name));
}

TEST(PrivateRoomId, SmallerUidFirstInCodeUnitOrder) {
    struct Case {
        QString a, b, expected;
    };
    // The order is by raw code unit: "Z" (0x5A) comes before "a" (0x61), and "z" (0x7A) before "é"
    // (0xE9). A locale-aware comparison would turn both pairs round and so name a different room.
    const std::vector<Case> cases = {
        {"b", "a", "a_b"},
        {"a", "b", "a_b"},
        {"x", "x", "x_x"},
        {"Z", "a", "Z_a"}, // upper case sorts first
        {"abc", "ab", "ab_abc"},
        {QString::fromUtf8("é"), "z", QString::fromUtf8("z_é")},
        // UTF-16 code units, not code points: a surrogate pair (U+1F600) sorts before U+FF5E.
        {QString::fromUtf8("\uFF5E"), QString::fromUtf8("😀"), QString::fromUtf8("😀_\uFF5E")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(privateRoomId(c.a, c.b), c.expected) << c.a.toStdString() << " " << c.b.toStdString();
        // Both argument orders must give one id, or the two members of a pair would end up in
        // separate rooms.
        EXPECT_EQ(privateRoomId(c.b, c.a), c.expected);
    }
}

TEST(Paths, NameTheCollectionsAndRefuseBadIds) {
    EXPECT_EQ(paths::user("u1").str(), "users/u1");
    EXPECT_EQ(paths::messages(QString::fromUtf8("Arkadaşlar")).str(), "rooms/Arkadaşlar/messages");
    EXPECT_EQ(paths::room("a_b").str(), "rooms/a_b");
    EXPECT_TRUE(paths::messages("Genel").isCollection());
    // A slash inside an id would add a path segment and point at another place, and an empty id
    // would leave a segment without a name; both must throw instead of giving a path.
    EXPECT_THROW((void)paths::user("a/b"), core::Error);
    EXPECT_THROW((void)paths::user(""), core::Error);
    // QStringList compares element by element, so the order of the public rooms is fixed here too.
    EXPECT_EQ(publicRooms(), (QStringList{"Genel", "Oyun", QString::fromUtf8("Arkadaşlar")}));
}

TEST(UserDocumentReader, AbsentAndNullReadAsEmptyOrNothing) {
    // Written only by push-token registration.
    const UserDocument tokensOnly = UserDocument::read(Map{{"tokens", Array{"t1"}}});
    // The title falls back in steps: display name, then e-mail, then the id handed in. The
    // subtitle has no such last resort and stays empty without an e-mail.
    EXPECT_EQ(tokensOnly.listTitle("uid9"), "uid9");
    EXPECT_EQ(tokensOnly.listSubtitle(), "");
    EXPECT_TRUE(tokensOnly.friends.isEmpty() && tokensOnly.pending.isEmpty() && tokensOnly.sent.isEmpty());
    EXPECT_EQ(tokensOnly.tokens, QStringList{"t1"});

    // The string in "sent" stands for a field of the wrong type: it must read as an empty list,
    // just like null, and not throw or become a list of one.
    const UserDocument nulls = UserDocument::read(
        Map{{"displayName", nullptr}, {"friends", nullptr}, {"pending", nullptr}, {"sent", Value("x")}});
    EXPECT_EQ(nulls.listTitle("id"), "id");
    EXPECT_TRUE(nulls.friends.isEmpty() && nulls.pending.isEmpty() && nulls.sent.isEmpty());

    const UserDocument byEmail =
        UserDocument::read(Map{{"email", "ayse@example.com"}, {"displayName", nullptr}});
    EXPECT_EQ(byEmail.listTitle("id"), "ayse@example.com");
    EXPECT_EQ(byEmail.listSubtitle(), "ayse@example.com");

    const UserDocument full = UserDocument::read(Map{{"email", "a@b.c"},
                                                     {"displayName", "Ayşe"},
                                                     {"friends", Array{"f1", 7, "f2"}},
                                                     {"createdAt", core::Timestamp{10, 5}}});
    EXPECT_EQ(full.listTitle("id"), QString::fromUtf8("Ayşe"));
    // The number 7 among the friends is skipped, not turned into "7", and the entries after it are
    // still read.
    EXPECT_EQ(full.friends, (QStringList{"f1", "f2"}));
    EXPECT_EQ(full.createdAt, (core::Timestamp{10, 5}));
}

TEST(UserDocumentWriter, RegistrationWritesTheEightFieldsInOrder) {
    // The missing photo must be written as an explicit null, not left out, so that a new document
    // holds all the fields.
    const Fields f =
        UserDocument::registration(QString("a@b.c"), QString::fromUtf8("Kullanıcı"), std::nullopt);
    EXPECT_EQ(names(f), (std::vector<std::string>{"email", "displayName", "photoURL", "friends", "pending",
                                                  "sent", "tokens", "createdAt"}));
    EXPECT_EQ(plain(f, "email"), Value("a@b.c"));
    EXPECT_EQ(plain(f, "displayName"), Value("Kullanıcı"));
    EXPECT_TRUE(plain(f, "photoURL").isNull());
    for (const char* array : {"friends", "pending", "sent", "tokens"}) {
        EXPECT_EQ(plain(f, array), Value(Array{})) << array;
    }
    // The time is left for the write to fill in, so plain() would throw on this field.
    EXPECT_TRUE(std::holds_alternative<core::ServerTimestampTransform>(fieldOf(f, "createdAt")));

    // On a document that already holds fields, the merged set keeps the others and empties the arrays.
    const std::optional<Map> before =
        Map{{"tokens", Array{"old"}}, {"friends", Array{"f"}}, {"note", "kept"}, {"email", "old@x.y"}};
    // The final true asks for a merge: fields the write does not name stay as they were.
    core::Write write{core::WriteKind::Set, paths::user("u1"), f, true};
    // The last argument is the time that takes the place of the server timestamp, hence {5, 0} in
    // createdAt below.
    const auto after = core::applyWrite(before, write, Value(core::Timestamp{5, 0}));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after->find("note"), Value("kept"));
    // The merge goes by field, not by array element: the write names "tokens" with an empty array,
    // so "old" is gone, while "note" survives because the write does not name it. Registering over
    // an existing user therefore clears the friend lists as well.
    EXPECT_EQ(*after->find("tokens"), Value(Array{}));
    EXPECT_EQ(*after->find("email"), Value("a@b.c"));
    EXPECT_EQ(*after->find("createdAt"), Value(core::Timestamp{5, 0}));
}

// Members keep the order of the arguments, here "b" before "a", and are not sorted as they are in
// privateRoomId(). The reader must hand them back in that same order.
TEST(RoomDocumentWriter, AccepterFirstThenAsker) {
    const Fields f = RoomDocument::privateRoom("b", "a");
    EXPECT_EQ(names(f), (std::vector<std::string>{"type", "members", "createdAt"}));
    EXPECT_EQ(plain(f, "type"), Value("private"));
    EXPECT_EQ(plain(f, "members"), Value(Array{"b", "a"}));
    const RoomDocument read = RoomDocument::read(Map{{"type", "private"}, {"members", Array{"b", "a"}}});
    EXPECT_EQ(read.members, (QStringList{"b", "a"}));
}

TEST(MessageDocumentReader, ReadersRules) {
    struct Case {
        const char* what;
        Map data;
        bool hasText;
        QString sender;
        QString fileLabel;
        bool hasTimestamp;
    };
    // Absent, null and empty text all count as no text, while the number 12 counts as text. A file
    // label is expected even for messages without a file, with "Dosya" standing in for a missing
    // or null name. A timestamp the server has yet to set reads like an absent one, so code that
    // uses the time must cope with nothing there.
    const std::vector<Case> cases = {
        {"empty document", Map{}, false, "", "Dosya", false},
        {"null text and name", Map{{"text", nullptr}, {"user", nullptr}}, false, "", "Dosya", false},
        {"empty text", Map{{"text", ""}}, false, "", "Dosya", false},
        {"text and sender", Map{{"text", "selam"}, {"user", "Ali"}}, true, "Ali", "Dosya", false},
        {"number text reads as its text", Map{{"text", 12}}, true, "", "Dosya", false},
        {"file with a name", Map{{"fileUrl", "https://x/f"}, {"fileName", "plan.pdf"}}, false, "", "plan.pdf",
         false},
        {"file with a null name", Map{{"fileUrl", "https://x/f"}, {"fileName", nullptr}}, false, "", "Dosya",
         false},
        {"server time not yet set", Map{{"timestamp", core::PendingTimestamp{}}}, false, "", "Dosya", false},
        {"null time", Map{{"timestamp", nullptr}}, false, "", "Dosya", false},
        {"set time", Map{{"timestamp", core::Timestamp{1, 0}}}, false, "", "Dosya", true},
    };
    for (const auto& c : cases) {
        const MessageDocument m = MessageDocument::read(c.data);
        EXPECT_EQ(m.hasText(), c.hasText) << c.what;
        EXPECT_EQ(m.senderName(), c.sender) << c.what;
        EXPECT_EQ(m.fileLabel(), c.fileLabel) << c.what;
        EXPECT_EQ(m.timestamp.has_value(), c.hasTimestamp) << c.what;
        EXPECT_TRUE(m.seenBy.isEmpty()) << c.what;
    }
    // Duplicates are kept, so the length of seenBy is not the number of different readers.
    const MessageDocument seen = MessageDocument::read(Map{{"seenBy", Array{"a", "a", "b"}}});
    EXPECT_EQ(seen.seenBy, (QStringList{"a", "a", "b"}));
}

TEST(MessageDocumentWriter, NineFieldsWithOneContentKind) {
    const SessionUser named{"u1", QString("ali@x.com"), QString("Ali"), QString("https://x/a.png")};
    const SessionUser unnamed{"u2", QString("veli@x.com"), std::nullopt, std::nullopt};
    // The expected order of the fields, whatever kind of content the message has.
    const std::vector<std::string> nine = {"text", "imageUrl", "fileUrl",   "fileName", "uid",
                                           "user", "photoURL", "timestamp", "seenBy"};

    // The caller passes only the content fields; create() must fill in the other content fields as
    // null and take the sender's from the session user.
    const Fields text = MessageDocument::create({{"text", "merhaba"}}, named);
    EXPECT_EQ(names(text), nine);
    EXPECT_EQ(plain(text, "text"), Value("merhaba"));
    for (const char* none : {"imageUrl", "fileUrl", "fileName"}) {
        EXPECT_TRUE(plain(text, none).isNull()) << none;
    }
    EXPECT_EQ(plain(text, "uid"), Value("u1"));
    EXPECT_EQ(plain(text, "user"), Value("Ali"));
    EXPECT_EQ(plain(text, "photoURL"), Value("https://x/a.png"));
    // The sender counts as having seen the message from the start.
    EXPECT_EQ(plain(text, "seenBy"), Value(Array{"u1"}));
    EXPECT_TRUE(std::holds_alternative<core::ServerTimestampTransform>(fieldOf(text, "timestamp")));

    // Without a display name the e-mail stands in; no photo is null.
    const Fields file =
        MessageDocument::create({{"fileUrl", "https://x/f"}, {"fileName", "plan.pdf"}}, unnamed);
    EXPECT_EQ(plain(file, "user"), Value("veli@x.com"));
    EXPECT_TRUE(plain(file, "photoURL").isNull());
    EXPECT_TRUE(plain(file, "text").isNull());
    EXPECT_TRUE(plain(file, "imageUrl").isNull());
    EXPECT_EQ(plain(file, "fileName"), Value("plan.pdf"));

    // An empty display name is still a display name.
    const SessionUser empty{"u3", QString("e@x.com"), QString(""), std::nullopt};
    EXPECT_EQ(plain(MessageDocument::create({{"text", "x"}}, empty), "user"), Value(""));
}

// Down means towards the earlier time, not towards zero, which makes a difference only before
// 1970.
TEST(LocalTime, MicrosecondsRoundDown) {
    struct Case {
        core::Timestamp t;
        std::int64_t micros;
        int microsecond;
    };
    // {1, 999'999'999} must give 1'999'999 and not round up to two seconds. {-1, 500'000'000} is
    // half a second before the epoch: -1'000'000 + 500'000 = -500'000 microseconds, while the part
    // within the second counts forward from second -1 and so stays positive, at 500'000.
    const std::vector<Case> cases = {
        {{0, 0}, 0, 0},
        {{1, 999'999'999}, 1'999'999, 999'999},
        {{1'700'000'000, 123'456'789}, 1'700'000'000'123'456, 123'456},
        {{-1, 500'000'000}, -500'000, 500'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toMicroseconds(c.t), c.micros);
        const LocalTime local = toLocalTime(c.t);
        EXPECT_EQ(local.microsecond, c.microsecond);
        // Integer division in C++ cuts towards zero, so negative values are shifted by 999 first
        // to round down: -1 microsecond gives -1000 / 1000 = -1 millisecond, where plain division
        // would give 0. For -500'000 it is -500'999 / 1000 = -500.
        EXPECT_EQ(local.dateTime.toMSecsSinceEpoch(),
                  c.micros >= 0 ? c.micros / 1000 : (c.micros - 999) / 1000);
        // The date must carry an explicit time zone; one with the Qt::LocalTime spec would fail
        // here even if it showed the same clock time.
        EXPECT_EQ(local.dateTime.timeSpec(), Qt::TimeZone);
    }
}

} // namespace
} // namespace lunvik::cloud
