// The snapshot reader (value_tree.h) takes a frame's envelope and documents field by field and
// gives up on anything else; whatever it reads or gives up on, the result must be the tree
// decoder's. A leading space sends a frame to the tree decoder.
#include "core/codec.h"
#include "core/value_tree.h"

#include <cmath>
#include <gtest/gtest.h>

namespace lunvik::core {
namespace {

// Stricter than ==, which treats 1 and 1.0, or 0.0 and -0.0, as equal. Here the kinds must agree
// at each level of nesting, so a reader that turned an integer into a double would be caught.
bool identical(const Value& a, const Value& b) {
    // Must come first: the dereferences of b below rely on it having the same kind as a.
    if (a.type() != b.type()) {
        return false;
    }
    if (const double* d = a.asDouble()) {
        const double e = *b.asDouble();
        // NaN never equals itself under ==, so two NaNs are accepted explicitly, whatever their
        // bits. The sign check tells -0.0 from 0.0, which == does not.
        return (std::isnan(*d) && std::isnan(e)) || (*d == e && std::signbit(*d) == std::signbit(e));
    }
    if (const Array* x = a.asArray()) {
        const Array& y = *b.asArray();
        if (x->size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (!identical((*x)[i], y[i])) {
                return false;
            }
        }
        return true;
    }
    if (const Map* x = a.asMap()) {
        const Map& y = *b.asMap();
        // Names are unique within a map, so equal sizes plus finding each name of x in y also
        // rules out extra names in y.
        if (x->size() != y.size()) {
            return false;
        }
        for (const auto& [name, value] : *x) {
            const Value* other = y.find(name);
            if (!other || !identical(value, *other)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// The frame as decodeServerFrame() gives it, or the code of its refusal.
struct Decoded {
    std::optional<wire::SnapshotEvent> snapshot;
    // Stays empty when the snapshot was read.
    std::string refusal;
};

// Only Error becomes a refusal. A frame that decodes to some other event makes std::get throw
// std::bad_variant_access, which passes through and fails the test.
Decoded decode(const std::string& frame) {
    try {
        return {std::get<wire::SnapshotEvent>(codec::decodeServerFrame(frame)), {}};
    } catch (const Error& e) {
        return {std::nullopt, e.code()};
    }
}

// Decodes one frame by both routes and compares the results field by field. Being a void helper, a
// failed ASSERT leaves just this call, and a caller's loop goes on to its next case.
void expectSameAsTree(const std::string& frame, bool valid) {
    ASSERT_TRUE(frame.starts_with("{\"event\":\"snapshot\",")) << frame;
    const Decoded fast = decode(frame);
    const Decoded tree = decode(" " + frame);
    // The expected validity is stated by the caller, because two decoders that agree could still
    // both be wrong.
    EXPECT_EQ(fast.snapshot.has_value(), valid) << frame;
    // Fatal, since the code below dereferences both snapshots once the first is known to be
    // present.
    ASSERT_EQ(fast.snapshot.has_value(), tree.snapshot.has_value()) << frame;
    if (!fast.snapshot) {
        EXPECT_EQ(fast.refusal, tree.refusal) << frame;
        return;
    }
    const wire::SnapshotEvent& a = *fast.snapshot;
    const wire::SnapshotEvent& b = *tree.snapshot;
    EXPECT_EQ(a.target, b.target) << frame;
    EXPECT_EQ(a.seq, b.seq) << frame;
    EXPECT_EQ(a.more, b.more) << frame;
    ASSERT_EQ(a.documents.size(), b.documents.size()) << frame;
    for (std::size_t i = 0; i < a.documents.size(); ++i) {
        EXPECT_EQ(a.documents[i].id, b.documents[i].id) << frame;
        EXPECT_EQ(a.documents[i].seq, b.documents[i].seq) << frame;
        // Compares with identical() because plain equality would hide a number read as the wrong
        // kind.
        EXPECT_TRUE(identical(Value(*a.documents[i].data), Value(*b.documents[i].data))) << frame;
    }
}

TEST(SnapshotReader, ReadsWhatTheServerWrites) {
    const auto doc = [](std::string id, Map data, std::uint64_t seq) {
        return Document{std::move(id), std::make_shared<const Map>(std::move(data)), seq};
    };
    // The documents cover a timestamp, an array, a null, an empty map and a zero seq. The second
    // also has an id that needs JSON escapes and field names starting with a dollar sign,
    // including a user field called "$ts" that must not come back as a timestamp.
    const std::vector<Document> docs = {
        doc("m1",
            {{"text", "merhaba"},
             {"timestamp", Timestamp{1700000000, 5}},
             {"seenBy", Array{Value("u1"), Value("u2")}},
             {"imageUrl", Value()}},
            7),
        doc("a \"quoted\" \\ id \x01 with escapes, and long enough to leave the small-string buffer",
            {{"$dollar", Map{{"$ts", Timestamp{1, 2}}}}, {"n", 1.5}, {"e", Map()}}, 9),
        doc("m3", {}, 0),
    };
    for (bool more : {false, true}) {
        const std::string frame = codec::encodeSnapshot(wire::SnapshotEvent{4, 12, docs, more});
        // Calls the reader directly, so giving up counts as a failure. Through decodeServerFrame
        // alone, a reader that always gave up would go unnoticed, as the tree decoder would supply
        // the right answer.
        const std::optional<wire::SnapshotEvent> read = codec::readSnapshot(frame);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->target, 4);
        EXPECT_EQ(read->seq, 12u);
        EXPECT_EQ(read->more, more);
        ASSERT_EQ(read->documents.size(), docs.size());
        for (std::size_t i = 0; i < docs.size(); ++i) {
            EXPECT_EQ(read->documents[i].id, docs[i].id);
            EXPECT_EQ(read->documents[i].seq, docs[i].seq);
            EXPECT_TRUE(identical(Value(*read->documents[i].data), Value(*docs[i].data))) << docs[i].id;
        }
        expectSameAsTree(frame, true);
    }
}

TEST(SnapshotReader, AgreesWithTheTreeDecoder) {
    // Ends with a comma, so each case supplies the remaining members and the closing brace.
    const std::string head = R"({"event":"snapshot",)";
    struct Case {
        std::string rest; // after the head
        bool valid;
    };
    // For a repeated name the last one decides: "$ts":[1,2] followed by "$ts":[3] is refused,
    // while [1] followed by [3,4] is accepted. An object with "$ts" and another member is refused
    // in either order. Wrapping it in "$map" makes "$ts" an ordinary field name. A document's data
    // may use that wrapper but cannot itself be a timestamp.
    const std::vector<Case> cases = {
        {R"("target":1,"seq":2,"docs":[]})", true},
        {R"("target":1,"seq":2,"docs":[],"more":true})", true},
        {R"("docs":[{"seq":3,"data":{"a":1},"id":"x"}],"seq":2,"target":1})", true},
        {R"("target":1,"seq":2,"extra":"x","also":null,"n":1.5,"b":false,"docs":[]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":3,"note":"kept out","k":4}]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":3,"extra":{"a":1}}]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":3,"extra":[1]}]})", true},
        {R"("target":1,"seq":2,"extra":{"$ts":[1,2]},"docs":[]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","id":"y","data":{},"seq":3}]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"a":1},"data":{"b":2},"seq":3}]})", true},
        {R"("target":1,"seq":2,"seq":5,"docs":[]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":3}],"docs":[]})", true},
        {R"("target":1,"seq":2,"docs":[{"\u0069d":"x","data":{},"seq":3}]})", true},
        {R"("targ\u0065t":1,"seq":2,"docs":[{"id":"\u00e7\ud83d\ude00","data":{},"seq":3}]})", true},
        {R"("target":9223372036854775807,"seq":2,"docs":[]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"t":{"$ts":[1,2]}},"seq":3}]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"t":{"$ts":[1,2],"$ts":[3,4]}},"seq":3}]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"t":{"$ts":[1,2],"$ts":[3]}},"seq":3}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"t":{"$ts":[1],"$ts":[3,4]}},"seq":3}]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"t":{"$ts":[1,2],"a":1}},"seq":3}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"t":{"a":1,"$ts":[1,2]}},"seq":3}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"m":{"$map":{"$ts":[1,2]}}},"seq":3}]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"t":{"$ts":[1,-2]}},"seq":3}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"t":{"$ts":{"a":1}}},"seq":3}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"$ts":[1,2]},"seq":3}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{"$map":{"$a":1}},"seq":3}]})", true},
        {R"("target":1,"seq":2,"$x":1,"docs":[]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":3,"$x":1}]})", true},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":3}, 5]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":3,"k":1}, "s"]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":3}, 4]})", false},
        {R"("target":1,"seq":2,"docs":[[]]})", false},
        {R"("target":1,"seq":2,"docs":{}})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":null,"seq":3}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":-3}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":1.0}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{},"seq":18446744073709551615}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":"x","data":{}}]})", false},
        {R"("target":1,"seq":2,"docs":[{"id":["x"],"data":{},"seq":3}]})", false},
        {R"("target":"1","seq":2,"docs":[]})", false},
        {R"("target":1,"docs":[]})", false},
        {R"("target":1,"seq":2,"more":"yes","docs":[]})", false},
        {R"("target":1,"seq":2,"event":"changes","docs":[]})", false},
        {R"("target":1,"seq":2,"docs":[]} )", true},
        {R"("target":1,"seq":2,"docs":[]}{})", false},
    };
    // Among the numbers, a target of 2^63 - 1 is accepted, but a document seq of -3, 1.0 or 2^64 -
    // 1 is refused. After the closing brace a space is allowed and a second object is not.
    // Elements that are not objects are refused even when they follow a good document.
    for (const Case& c : cases) {
        expectSameAsTree(head + c.rest, c.valid);
    }
}

TEST(SnapshotReader, ADeepDocumentIsRefusedAsByTheTreeDecoder) {
    std::string data = "1";
    // Wraps the number in one map more than kMaxDepth, starting from {"n":1}, so the data alone
    // exceeds the limit without counting the envelope.
    for (int i = 0; i < kMaxDepth + 1; ++i) {
        data = "{\"n\":" + data + "}";
    }
    expectSameAsTree(R"({"event":"snapshot","target":1,"seq":2,"docs":[{"id":"x","data":)" + data +
                         R"(,"seq":3}]})",
                     false);
}

TEST(SnapshotReader, OneReaderServesFrameAfterFrame) {
    // A frame given up on leaves nothing behind for the next.
    EXPECT_FALSE(
        codec::readSnapshot(R"({"event":"snapshot","target":1,"seq":2,"docs":[{"id":"x","data":{"a":[1,)"));
    // The broken frame before this one stops inside an array, with document "x" and field "a" half
    // read. Leftover state would show here as a second document, a wrong id or an extra field, so
    // the order of the two calls matters.
    const std::optional<wire::SnapshotEvent> next = codec::readSnapshot(
        R"({"event":"snapshot","target":1,"seq":2,"docs":[{"id":"y","data":{"b":2},"seq":3}]})");
    ASSERT_TRUE(next);
    ASSERT_EQ(next->documents.size(), 1u);
    EXPECT_EQ(next->documents[0].id, "y");
    EXPECT_TRUE(identical(Value(*next->documents[0].data), Value(Map{{"b", 2}})));
}

} // namespace
} // namespace lunvik::core
