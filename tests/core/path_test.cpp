/*
 * Pins down which texts become a Path and how a parsed Path is taken apart and extended. Texts at
 * the exact limits must survive a round trip through the parser, while those one step past must
 * raise Error with code "invalid-argument" and a message naming the rule. The two small helpers
 * build texts of a chosen length or depth, so the cases follow the limit constants. The later
 * tests check that child and fromSegments apply the same segment rules as parsing.
 */
#include "core/error.h"
#include "core/path.h"

#include <gtest/gtest.h>

namespace lunvik::core {
namespace {

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

std::string segments(std::size_t count) {
    std::string text = "s";
    // Starts at 1 because the text already holds one segment: a count of 3 gives "s/s/s", and a
    // count of 0 would still give "s".
    for (std::size_t i = 1; i < count; ++i) {
        text += "/s";
    }
    return text;
}

TEST(Path, ParsesValidPaths) {
    const std::vector<std::string> valid = {
        "users",
        "users/u1",
        "rooms/Genel/messages/m1",
        "rooms/a b/messages", // spaces are plain characters
        "x/...",              // only "." and ".." are special
        "x/.hidden",
        "\u00fcber/\U0001F600",
        repeat('a', kMaxSegmentBytes),
        segments(kMaxPathSegments),
        repeat('a', 256) + "/" + repeat('b', 256) + "/" + repeat('c', 256) + "/" + repeat('d', 253),
    };
    for (const std::string& text : valid) {
        SCOPED_TRACE(text);
        Path p;
        ASSERT_NO_THROW(p = Path::parse(text));
        EXPECT_EQ(p.str(), text);
        std::string joined;
        for (const std::string& s : p.segments()) {
            EXPECT_FALSE(s.empty());
            // The separator depends on whether anything has been joined yet, which works because
            // no segment may be empty, as the check above demands.
            joined += (joined.empty() ? "" : "/") + s;
        }
        EXPECT_EQ(joined, text);
    }
    // Relies on the longest case staying last in the list: three segments of 256 bytes, three
    // slashes and 253 bytes make exactly 1024.
    EXPECT_EQ(Path::parse(valid.back()).str().size(), kMaxPathBytes);
}

TEST(Path, RefusesInvalidPathsNamingTheProblem) {
    struct Case {
        std::string text;
        std::string problem; // part of the message
    };
    // The case with a NUL byte passes its length, 9, since a plain literal would end at the NUL
    // and become the valid "users/a".
    const std::vector<Case> cases = {
        {"", "empty"},
        {"/users", "empty"},
        {"users/", "empty"},
        {"users//u1", "empty"},
        {"users/.", "\".\""},
        {"users/..", "\"..\""},
        {"users/a\tb", "control character"},
        {"users/a\nb", "control character"},
        {std::string("users/a\0b", 9), "control character"},
        {"users/a\x7f", "control character"},
        {"users/\xff", "UTF-8"},
        {"users/\xc0\xaf", "UTF-8"},         // overlong "/"
        {"users/\xe2\x82", "UTF-8"},         // cut short
        {"users/\xed\xa0\x80", "UTF-8"},     // surrogate
        {"users/\xf4\x90\x80\x80", "UTF-8"}, // above U+10FFFF
        {"users/" + repeat('a', kMaxSegmentBytes + 1), "256 bytes"},
        {segments(kMaxPathSegments + 1), "16 segments"},
        {repeat('a', 256) + "/" + repeat('b', 256) + "/" + repeat('c', 256) + "/" + repeat('d', 254),
         "1024 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)Path::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), "invalid-argument");
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
        }
    }
}

TEST(Path, KnowsDocumentsCollectionsAndParents) {
    // An even number of segments names a document and an odd number a collection, so four here and
    // three for the parent; the empty path is neither.
    const Path doc = Path::parse("rooms/Genel/messages/m1");
    EXPECT_TRUE(doc.isDocument());
    EXPECT_FALSE(doc.isCollection());
    EXPECT_EQ(doc.last(), "m1");
    EXPECT_EQ(doc.size(), 4u);
    EXPECT_EQ(doc[1], "Genel");

    const Path messages = doc.parent();
    EXPECT_TRUE(messages.isCollection());
    EXPECT_EQ(messages.str(), "rooms/Genel/messages");
    EXPECT_EQ(messages.parent().str(), "rooms/Genel");
    EXPECT_EQ(messages.child("m1"), doc);
    EXPECT_EQ(Path::parse("rooms").parent().size(), 0u);
    EXPECT_FALSE(Path().isDocument());
    EXPECT_FALSE(Path().isCollection());

    EXPECT_EQ(Path::fromSegments({"rooms", "a b", "messages"}), Path::parse("rooms/a b/messages"));
}

TEST(Path, ChildAndFromSegmentsValidateToo) {
    const Path room = Path::parse("rooms/r1");
    for (const std::string& bad :
         {std::string(), std::string("a/b"), std::string(".."), std::string("\x01")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)room.child(bad), Error);
        EXPECT_THROW((void)Path::fromSegments({"rooms", bad}), Error);
    }
    EXPECT_EQ(room.str(), "rooms/r1") << "a refused child leaves the parent as it was";

    // Begins one segment below the limit, so the first child just fits and the second must be
    // refused.
    Path deep = Path::parse(segments(kMaxPathSegments - 1));
    deep = deep.child("last");
    EXPECT_EQ(deep.size(), kMaxPathSegments);
    EXPECT_THROW((void)deep.child("one-too-many"), Error);
    EXPECT_THROW((void)Path::fromSegments({}), Error);
}

} // namespace
} // namespace lunvik::core
