// The text written for stored documents, snapshots and changes must read back as the same values,
// kind for kind (an integer stays an integer, 1.0 stays a double).
#include "core/codec.h"

#include <boost/json.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace lunvik::core {
namespace {

// Value equality treats 1 and 1.0 as equal; a round trip must also keep the kind and the sign of zero.
void expectIdentical(const Value& a, const Value& b, const std::string& where) {
    // Stops this call when the kinds differ, so the pointers taken from `b` below are dereferenced
    // only when `b` holds the same kind as `a`.
    ASSERT_EQ(a.type(), b.type()) << where;
    if (const double* d = a.asDouble()) {
        const double e = *b.asDouble();
        // NaN is unequal to itself, so comparing with == would fail even after a perfect round
        // trip; any NaN is accepted for a NaN.
        if (std::isnan(*d)) {
            EXPECT_TRUE(std::isnan(e)) << where;
        } else {
            EXPECT_EQ(*d, e) << where;
            // 0.0 == -0.0 holds, so the line above would let a lost sign through.
            EXPECT_EQ(std::signbit(*d), std::signbit(e)) << where;
        }
    } else if (const Array* x = a.asArray()) {
        const Array& y = *b.asArray();
        // The loop indexes `y` by the positions of `x`, so the sizes must match first. A failed
        // ASSERT in a nested call ends only that call; the remaining elements are still compared.
        ASSERT_EQ(x->size(), y.size()) << where;
        for (std::size_t i = 0; i < x->size(); ++i) {
            expectIdentical((*x)[i], y[i], where + "[" + std::to_string(i) + "]");
        }
    } else if (const Map* x = a.asMap()) {
        const Map& y = *b.asMap();
        // Equal sizes, and every name of `x` found in `y`, mean that both maps have the same
        // names. The order of the fields isn't compared.
        ASSERT_EQ(x->size(), y.size()) << where;
        for (const auto& [name, value] : *x) {
            const Value* other = y.find(name);
            ASSERT_NE(other, nullptr) << where << "." << name;
            expectIdentical(value, *other, where + "." + name);
        }
    } else {
        // Kinds are already known to match here, so plain equality can't confuse 1 with 1.0.
        EXPECT_EQ(a, b) << where;
    }
}

// One map with the values that are hard to write: both ends of int64, doubles JSON has no number
// for, zero bytes, an empty name, and `$` names at the top and inside, which must not be mistaken
// for the codec's own. Built once and shared by reference between tests. A PendingTimestamp can't
// be added, since writing it throws.
const Map& sample() {
    static const Map m{
        {"null", Value()},
        {"true", true},
        {"false", false},
        {"zero", 0},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"whole double", 100.0},
        {"negative zero", -0.0},
        {"fraction", 0.1},
        {"tiny", 5e-324},
        {"huge", 1.7976931348623157e308},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"inf", std::numeric_limits<double>::infinity()},
        {"-inf", -std::numeric_limits<double>::infinity()},
        {"time", Timestamp{1700000000, 999999999}},
        {"before 1970", Timestamp{-5, 3}},
        {"escapes",
         "quote \" backslash \\ slash / newline \n tab \t cr \r bell \x07 nul " + std::string(1, '\0')},
        {"unicode", "Çıkış ğüşöİ ✅ ❌ 😀"},
        {"", "empty name"},
        {"$dollar", Map{{"$inner", 1}, {"plain", Array{Value("x"), Value(Map{})}}}},
        {"array", Array{Value(1), Value(1.5), Value(Array{}), Value(Map{{"k", "v"}})}},
    };
    return m;
}

// Reading back with the codec alone would miss a mistake that writer and reader share, so the text
// is also parsed by Boost.JSON and compared with the tree encoder's result. That comparison is on
// parsed values, so spacing and the order of fields don't matter to it.
TEST(Codec, StoredDocumentsReadBackKindForKind) {
    const std::string text = codec::serializeMap(sample());
    expectIdentical(Value(codec::parseMap(text)), Value(sample()), "stored");
    // The same JSON as the tree encoder gives, field for field.
    EXPECT_EQ(boost::json::parse(text), boost::json::value(codec::encodeMap(sample())));
    EXPECT_EQ(codec::serializeMap(Map{}), "{}");
}

// Long texts are scanned eight bytes at a time: a character that needs an escape is found wherever
// it falls in a word, and bytes of UTF-8 (0x80 and above) or just past the escapes pass as they are.
TEST(Codec, EscapesAreFoundAtEveryPlaceInALongText) {
    // The quote, the backslash and bytes below 0x20 need an escape. The others sit next to them:
    // space is 0x20, `!` and `#` surround the quote (0x22), `[` and `]` surround the backslash
    // (0x5c). The last two are characters of two and four UTF-8 bytes. The zero byte needs an
    // explicit length, as a literal would end at it.
    const std::string specials[] = {
        "\"", "\\", "\n",       std::string(1, '\0'), "\x1f", "\x7f", " ", "!", "#",
        "[",  "]",  "\xc3\xa7", "\xf0\x9f\x98\x80"};
    for (const std::string& special : specials) {
        // Twenty places cover all eight positions in a first and a second word, and four in a
        // third.
        for (std::size_t at = 0; at < 20; ++at) {
            // At least 12 bytes follow the special, so the scan has to go on correctly after it.
            // With a one-byte special the total is 20 for `at` 0 to 7 (7 + 1 + 12), 28 for 8 to 15
            // and 36 from 16 on.
            const std::string text = std::string(at, 'a') + special + std::string(19 - at % 8, 'b');
            const Map m{{"t", text}};
            const std::string written = codec::serializeMap(m);
            // Boost.JSON judges the written text on its own; the next check takes the codec's own
            // reader.
            EXPECT_EQ(boost::json::parse(written), boost::json::value(codec::encodeMap(m)))
                << "at " << at << ": " << written;
            EXPECT_EQ(*codec::parseMap(written).find("t")->asString(), text) << "at " << at;
        }
    }
}

// Encodes and decodes whole frames, looking at the envelope (target, seq, ids, indexes) as well as
// the data. The quote in the first id shows that ids are escaped too.
TEST(Codec, SnapshotAndChangesFramesReadBack) {
    const auto data = std::make_shared<const Map>(sample());
    const auto other = std::make_shared<const Map>(Map{{"text", "b"}});
    const std::vector<Document> docs = {{"a\"id", data, 7}, {"b", other, 9}};

    const wire::ServerFrame s = codec::decodeServerFrame(codec::encodeSnapshot({12, 40, docs}));
    const auto& snapshot = std::get<wire::SnapshotEvent>(s);
    EXPECT_EQ(snapshot.target, 12);
    EXPECT_EQ(snapshot.seq, 40u);
    ASSERT_EQ(snapshot.documents.size(), 2u);
    EXPECT_EQ(snapshot.documents[0].id, "a\"id");
    EXPECT_EQ(snapshot.documents[0].seq, 7u);
    expectIdentical(Value(*snapshot.documents[0].data), Value(sample()), "snapshot");
    EXPECT_EQ(*snapshot.documents[1].data, *other);

    // `more` was not given to the encoder above, and must then read as false.
    EXPECT_FALSE(snapshot.more);

    const wire::ServerFrame empty = codec::decodeServerFrame(codec::encodeSnapshot({1, 0, {}}));
    EXPECT_TRUE(std::get<wire::SnapshotEvent>(empty).documents.empty());

    // A part with more to come says so, read by either reader.
    const std::string part = codec::encodeSnapshot({12, 40, docs, true});
    EXPECT_TRUE(std::get<wire::SnapshotEvent>(codec::decodeServerFrame(part)).more);
    EXPECT_TRUE(std::get<wire::SnapshotEvent>(codec::decodeServerFrame(" " + part)).more);
    // `more` has to be a JSON boolean; the number 1 is refused, not taken as true.
    EXPECT_THROW(
        (void)codec::decodeServerFrame(R"({"event":"snapshot","target":1,"seq":1,"more":1,"docs":[]})"),
        Error);

    // -1 stands for the missing side: a removed document has no new index, an added one no old
    // index. The changes must come back in this order, as indexes are checked by position.
    const std::vector<Change> changes = {
        {ChangeType::Removed, docs[1], 3, -1},
        {ChangeType::Added, docs[0], -1, 0},
        {ChangeType::Modified, docs[1], 4, 1},
    };
    // The body holds the seq and the changes but no target; changesFrame() adds the target, here
    // 5.
    const std::string body = codec::encodeChangesBody(41, changes);
    const wire::ServerFrame c = codec::decodeServerFrame(codec::changesFrame(5, body));
    const auto& event = std::get<wire::ChangesEvent>(c);
    EXPECT_EQ(event.target, 5);
    EXPECT_EQ(event.seq, 41u);
    ASSERT_EQ(event.changes.size(), 3u);
    EXPECT_EQ(event.changes[0].type, ChangeType::Removed);
    EXPECT_EQ(event.changes[0].oldIndex, 3);
    EXPECT_EQ(event.changes[0].doc.id, "b");
    EXPECT_EQ(event.changes[1].type, ChangeType::Added);
    EXPECT_EQ(event.changes[1].newIndex, 0);
    expectIdentical(Value(*event.changes[1].doc.data), Value(sample()), "added");
    EXPECT_EQ(event.changes[2].type, ChangeType::Modified);
    EXPECT_EQ(event.changes[2].oldIndex, 4);
    EXPECT_EQ(event.changes[2].newIndex, 1);
    EXPECT_EQ(event.changes[2].doc.seq, 9u);

    // The stored text of a document written just before goes in as it is, and gives the same body.
    const std::string stored = codec::serializeMap(*data);
    // The texts are looked up by the address of the map, so `data` must be the very object that
    // docs[0] points to. `other` has no entry and is still encoded from its values, so this body
    // mixes both ways and must equal the first byte for byte.
    const codec::WrittenMaps written{{data.get(), stored}};
    EXPECT_EQ(codec::encodeChangesBody(41, changes, &written), body);
}

// Snapshots and stored documents are read by a fast reader that must accept exactly what the tree
// decoder accepts, and read it the same way. A leading space sends a frame to the tree decoder.
std::string nested(int levels, const std::string& inner) {
    std::string text = inner;
    // Wraps from the inside out: two levels around `{}` give `{"n":{"n":{}}}`. The inner text may
    // add a level itself, so the total can be `levels` + 1.
    for (int i = 0; i < levels; ++i) {
        text = "{\"n\":" + text + "}";
    }
    return text;
}

// Each data text goes through three readers: a snapshot frame on the fast one, the same frame on
// the tree decoder, and parseMap() as a stored document. They must all refuse it or all give
// identical values.
TEST(Codec, TheFastReaderAgreesWithTheTreeDecoder) {
    struct Case {
        std::string name;
        std::string data; // a document's data
        // False means that each of the three readers must throw Error.
        bool valid;
    };
    // The limit is 20 levels of maps and arrays, the data itself being the first: nested(19, "{}")
    // makes 19 + 1 = 20 and passes, nested(20, "[1]") makes 21 and fails. A timestamp wrapper
    // isn't counted, so it may sit below the 20th level. 9223372036854775808 is one above the
    // int64 maximum and is refused rather than turned into a double.
    const std::vector<Case> cases = {
        {"plain", R"({"a":1,"b":[true,null,"x"],"c":{"d":1.5}})", true},
        {"a repeated name: the last wins", R"({"a":1,"a":2})", true},
        {"special values", R"({"t":{"$ts":[5,7]},"d":{"$double":"NaN"},"m":{"$map":{"$ts":[1,2],"k":3}}})",
         true},
        {"a repeated special name", R"({"t":{"$ts":[1,1],"$ts":[2,2]}})", true},
        {"escapes and parts", R"({"s\u0041":"\u00e7\ud83d\ude00\n\"","":""})", true},
        {"20 levels", nested(19, "{}"), true},
        {"20 levels ending in a timestamp", nested(20, R"({"$ts":[1,2]})"), true},
        {"21 levels", nested(20, "[1]"), false},
        {"21 levels inside $map", R"({"$map":)" + nested(20, "[1]") + "}", false},
        {"an unwrapped $ name", R"({"$x":1,"y":2})", false},
        {"a single unknown $ name", R"({"a":{"$x":1}})", false},
        {"nanos out of range", R"({"t":{"$ts":[1,1000000000]}})", false},
        {"a double in a timestamp", R"({"t":{"$ts":[1.0,2]}})", false},
        {"a timestamp of three", R"({"t":{"$ts":[1,2,3]}})", false},
        {"$map of a number", R"({"m":{"$map":5}})", false},
        {"$double of a number", R"({"d":{"$double":1}})", false},
        {"an integer beyond int64", R"({"a":9223372036854775808})", false},
        {"data that is a timestamp", R"({"$ts":[1,2]})", false},
    };
    for (const Case& c : cases) {
        // The opening brace is left out so that both frames below can share the rest. They differ
        // by one space, which changes nothing in the JSON, only the reader taken.
        const std::string body =
            R"("event":"snapshot","target":3,"seq":9,"docs":[{"id":"d1","data":)" + c.data + R"(,"seq":4}]})";
        const std::string fast = "{" + body;
        const std::string tree = "{ " + body;
        if (!c.valid) {
            EXPECT_THROW((void)codec::decodeServerFrame(fast), Error) << c.name;
            EXPECT_THROW((void)codec::decodeServerFrame(tree), Error) << c.name;
            EXPECT_THROW((void)codec::parseMap(c.data), Error) << c.name;
            continue;
        }
        const auto a = std::get<wire::SnapshotEvent>(codec::decodeServerFrame(fast));
        const auto b = std::get<wire::SnapshotEvent>(codec::decodeServerFrame(tree));
        // The sizes are checked before element 0 is used; a failure here ends the whole test,
        // including the cases still to come.
        ASSERT_EQ(a.documents.size(), 1u) << c.name;
        ASSERT_EQ(b.documents.size(), 1u) << c.name;
        expectIdentical(Value(*a.documents[0].data), Value(*b.documents[0].data), c.name);
        // Compared with the tree decoder's result, which links all three readers through one
        // reference.
        expectIdentical(Value(codec::parseMap(c.data)), Value(*b.documents[0].data), c.name + " (stored)");
    }
}

TEST(Codec, SnapshotEnvelopeFaultsAreRefused) {
    // One fault each: a negative seq, an id that isn't text, data that isn't an object, no data, a
    // document that isn't an object, no docs, text after the end, and a frame cut short.
    const std::vector<std::string> frames = {
        R"({"event":"snapshot","target":3,"seq":-1,"docs":[]})",
        R"({"event":"snapshot","target":3,"seq":1,"docs":[{"id":5,"data":{},"seq":1}]})",
        R"({"event":"snapshot","target":3,"seq":1,"docs":[{"id":"a","data":[],"seq":1}]})",
        R"({"event":"snapshot","target":3,"seq":1,"docs":[{"id":"a","seq":1}]})",
        R"({"event":"snapshot","target":3,"seq":1,"docs":[7]})",
        R"({"event":"snapshot","target":3,"seq":1})",
        R"({"event":"snapshot","target":3,"seq":1,"docs":[]}  x)",
        R"({"event":"snapshot","target":3,"seq":1,"docs":[)",
    };
    for (const std::string& f : frames) {
        EXPECT_THROW((void)codec::decodeServerFrame(f), Error) << f;
    }
}

// The writer throws instead of putting a placeholder into the text.
TEST(Codec, APendingTimestampIsNeverWritten) {
    EXPECT_THROW((void)codec::serializeMap(Map{{"t", PendingTimestamp{}}}), Error);
}

TEST(Codec, PushMessagesReadBackAndRegistrationsAreChecked) {
    // The optional parts in each state: both texts, a title alone, a notification with neither,
    // and no notification. The third and fourth must stay distinct, since an empty notification is
    // not an absent one.
    const std::vector<wire::PushMessage> messages = {
        {"m1", 1700000000123, wire::PushNotification{"Başlık", "Gövde ✅"}, {{"k", "v"}, {"from", "u1"}}},
        {"m2", 0, wire::PushNotification{"Only a title", std::nullopt}, {}},
        {"m3", 5, wire::PushNotification{std::nullopt, std::nullopt}, {}},
        {"m4", 5, std::nullopt, {{"only", "data"}}},
    };
    for (const auto& m : messages) {
        const auto frame = codec::decodeServerFrame(codec::encodePushEvent({"tok", m}));
        const auto* event = std::get_if<wire::PushEvent>(&frame);
        // Ends the test before a null `event` is dereferenced, which happens if the frame decodes
        // to another kind of event.
        ASSERT_NE(event, nullptr) << m.messageId;
        EXPECT_EQ(event->token, "tok");
        EXPECT_EQ(event->message, m) << m.messageId;
    }
    // Values in a push message's data must be strings, so the number 1 is refused.
    EXPECT_THROW(
        (void)codec::decodeServerFrame(
            R"({"event":"push","token":"t","message":{"messageId":"m","sentTime":1,"data":{"k":1}}})"),
        Error);
    // One body for the devices of a send, each frame with its own token.
    const std::string body = codec::encodePushBody(messages[0]);
    for (const std::string& token :
         {std::string(wire::kPushTokenChars, 'a'), std::string(wire::kPushTokenChars, '0')}) {
        // The "x" already in the buffer shows that appendPushFrame() adds to the end and keeps
        // what is there. The appended part must equal encodePushEvent()'s text exactly.
        std::string frame = "x";
        codec::appendPushFrame(frame, token, body);
        EXPECT_EQ(frame, "x" + codec::encodePushEvent({token, messages[0]}));
    }

    const std::string secret(wire::kPushInstallationChars, 'a');
    std::int64_t id = 0;
    const auto request = codec::decodeRequest(codec::encodeRequest({4, wire::PushRegister{secret}}), id);
    EXPECT_EQ(std::get<wire::PushRegister>(request.body).installation, secret);
    // Refused are an empty text, lengths of 63 and 65, capitals, and a slash in the last place;
    // the run of lowercase `a` above passes.
    for (const std::string& installation : {std::string(), std::string(63, 'a'), std::string(64, 'A'),
                                            std::string(63, 'a') + "/", std::string(65, 'a')}) {
        EXPECT_THROW((void)codec::decodeRequest(
                         R"({"id":1,"op":"pushRegister","installation":")" + installation + "\"}", id),
                     Error)
            << installation;
    }
}

} // namespace
} // namespace lunvik::core

namespace lunvik::core {
namespace {

TEST(Codec, WindowsReadBack) {
    std::int64_t id = 0;
    for (const bool window : {false, true}) {
        wire::Listen listen{3, Query{}, window};
        listen.query.collection = Path::parse("rooms/Genel/messages");
        const std::string text = codec::encodeRequest({1, listen});
        // The field is written only when true, so a listen without a window has no trace of it.
        // The search works because the collection path doesn't contain the word itself.
        EXPECT_EQ(text.find("window") != std::string::npos, window) << "an old peer's listen is unchanged";
        const auto back = codec::decodeRequest(text, id);
        EXPECT_EQ(std::get<wire::Listen>(back.body).window, window);
    }
    // As with `more`, a number is no boolean.
    EXPECT_THROW((void)codec::decodeRequest(
                     R"({"id":1,"op":"listen","target":1,"query":{"collection":"c"},"window":1})", id),
                 Error);
    const auto older = codec::decodeRequest(codec::encodeRequest({2, wire::LoadOlder{9}}), id);
    EXPECT_EQ(std::get<wire::LoadOlder>(older.body).target, 9);
    for (const bool more : {false, true}) {
        const auto frame =
            codec::decodeServerFrame(codec::encodeReply({7, wire::ResultBody(wire::WindowResult{more})}));
        const auto& reply = std::get<wire::Reply>(frame);
        // std::get throws if the reply holds an error or another kind of result, so a wrong
        // decoding fails the test here.
        EXPECT_EQ(std::get<wire::WindowResult>(std::get<wire::ResultBody>(reply.outcome)).older, more);
    }
    EXPECT_THROW((void)codec::decodeServerFrame(R"({"id":1,"result":{"older":"yes"}})"), Error);
}

} // namespace
} // namespace lunvik::core
