/*
 * Pins down the single order that covers values of different kinds and the equality that follows
 * from it, then the behaviour of Map and the depth count. One ascending list serves as the
 * reference for the order between kinds, and separate tables cover the hard cases within numbers,
 * strings and containers. The Map tests check sorted unique names, independence of maps that share
 * names, and equality by value.
 */
#include "core/value.h"

#include <gtest/gtest.h>
#include <limits>

namespace lunvik::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Gives failure messages a readable word for an ordering, which has no stream output of its own.
const char* orderName(std::weak_ordering c) {
    return c < 0 ? "less" : c > 0 ? "greater" : "equivalent";
}

// Strictly ascending, with at least two values of every kind, so that every pair of kinds and the
// order within each kind are checked together.
std::vector<Value> ascending() {
    // A value's position is its expected rank, so a new entry must go strictly between its
    // neighbours and must not equal one: 1.0 next to 1 would break the test. NaN opens the
    // numbers, ahead of minus infinity. Timestamps go by seconds and then nanoseconds, with the
    // pending one after them. Among containers a prefix comes first, so [1] precedes [1, 2], which
    // precedes [2].
    return {
        Value(),
        Value(false),
        Value(true),
        Value(kNaN),
        Value(-kInf),
        Value(kMin),
        Value(-1.5),
        Value(-1),
        Value(0),
        Value(0.5),
        Value(1),
        Value(kMax),
        Value(kInf),
        Value(Timestamp{-1, 999'999'999}),
        Value(Timestamp{0, 0}),
        Value(Timestamp{0, 1}),
        Value(Timestamp{1, 0}),
        Value(PendingTimestamp{}),
        Value(""),
        Value("Z"),
        Value("a"),
        Value("ab"),
        Value("z"),
        Value("\xc3\xa9"), // é sorts after every ASCII letter in byte order
        Value(Array{}),
        Value(Array{Value()}),
        Value(Array{Value(1)}),
        Value(Array{Value(1), Value(2)}),
        Value(Array{Value(2)}),
        Value(Array{Value("a")}),
        Value(Map{}),
        Value(Map{{"a", 1}}),
        Value(Map{{"a", 1}, {"b", 0}}),
        Value(Map{{"a", 2}}),
        Value(Map{{"b", 0}}),
    };
}

TEST(ValueOrder, IsOneTotalOrderAcrossKinds) {
    const std::vector<Value> values = ascending();
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = 0; j < values.size(); ++j) {
            // Comparing the indexes yields the expected result for each pair in both directions,
            // and equivalence where a value meets itself.
            const auto expected = i <=> j;
            EXPECT_EQ(compare(values[i], values[j]), expected)
                << "values #" << i << " and #" << j << " should compare " << orderName(expected);
        }
    }
}

struct NumberCase {
    const char* name;
    Value a;
    Value b;
    std::weak_ordering expected;
};

TEST(ValueOrder, ComparesNumbersExactlyByValue) {
    // Both powers of two are exact as doubles. Casting kMax to double would round it up to 2^63
    // and make the two look equal, so the comparison cannot simply convert the integer. Below
    // -2^63 the next double is 2048 lower, which is the literal used against kMin.
    const double two53 = 9007199254740992.0;
    const double two63 = 9223372036854775808.0;
    const std::vector<NumberCase> cases = {
        {"int equals double", Value(1), Value(1.0), std::weak_ordering::equivalent},
        {"negative zero equals zero", Value(-0.0), Value(0), std::weak_ordering::equivalent},
        {"zero doubles", Value(-0.0), Value(0.0), std::weak_ordering::equivalent},
        {"int above fraction", Value(3), Value(2.5), std::weak_ordering::greater},
        {"negative int below fraction", Value(-3), Value(-2.5), std::weak_ordering::less},
        {"negative int above fraction", Value(-2), Value(-2.5), std::weak_ordering::greater},
        // 2^53 + 1 rounds to 2^53 as a double; an exact comparison must still see it larger.
        {"int beyond double precision", Value(std::int64_t{9007199254740993}), Value(two53),
         std::weak_ordering::greater},
        {"int64 max below 2^63", Value(kMax), Value(two63), std::weak_ordering::less},
        {"int64 min equals -2^63", Value(kMin), Value(-two63), std::weak_ordering::equivalent},
        {"int64 min above next double", Value(kMin), Value(-9223372036854777856.0),
         std::weak_ordering::greater},
        {"int below infinity", Value(kMax), Value(kInf), std::weak_ordering::less},
        {"int above minus infinity", Value(kMin), Value(-kInf), std::weak_ordering::greater},
        {"NaN equals NaN", Value(kNaN), Value(-kNaN), std::weak_ordering::equivalent},
        {"NaN below int64 min", Value(kNaN), Value(kMin), std::weak_ordering::less},
        {"NaN below minus infinity", Value(kNaN), Value(-kInf), std::weak_ordering::less},
        {"NaN above true", Value(kNaN), Value(true), std::weak_ordering::greater},
        {"large ints", Value(kMax), Value(kMax - 1), std::weak_ordering::greater},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(compare(c.a, c.b), c.expected) << c.name;
        // Putting 0 on the left flips an ordering, turning less into greater and keeping
        // equivalent, so each case also checks the swapped arguments.
        EXPECT_EQ(compare(c.b, c.a), 0 <=> c.expected) << c.name << " (reversed)";
    }
}

TEST(ValueOrder, ComparesStringsAsUnsignedBytes) {
    EXPECT_LT(Value("Z"), Value("a"));
    EXPECT_LT(Value("a"), Value("ab"));
    EXPECT_GT(Value("\xc3\xa9"), Value("z"));
    // Where char is signed, 0x80 is negative and a plain char comparison would put it below 0x7f.
    EXPECT_LT(Value("\x7f"), Value("\x80"));
    // The explicit length keeps the NUL and the "b" after it; a comparison that stopped at the NUL
    // would find the two strings equal.
    EXPECT_GT(Value(std::string("a\0b", 3)), Value("a"));
    EXPECT_EQ(compareBytes("abc", "abc"), std::weak_ordering::equivalent);
    EXPECT_EQ(compareBytes("", "a"), std::weak_ordering::less);
}

TEST(ValueOrder, ComparesContainersElementwiseWithNumbersByValue) {
    // Equality means equivalence in the order, so 1 and 1.0 are equal inside containers as well.
    EXPECT_EQ(Value(Array{Value(1), Value("x")}), Value(Array{Value(1.0), Value("x")}));
    EXPECT_EQ(Value(Map{{"n", 2}}), Value(Map{{"n", 2.0}}));
    // The first differing entry decides, before length.
    EXPECT_LT(Value(Array{Value(1), Value(9), Value(9)}), Value(Array{Value(2)}));
    // Names decide before values.
    EXPECT_LT(Value(Map{{"a", 100}}), Value(Map{{"b", 0}}));
}

TEST(Map, KeepsEntriesSortedAndUnique) {
    // The name "a" is given twice, so four entries become three and the later value, 4, stays.
    Map m{{"b", 1}, {"a", 2}, {"c", 3}, {"a", 4}};
    ASSERT_EQ(m.size(), 3u);
    std::vector<std::string> names;
    for (const auto& [name, value] : m) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_NE(m.find("a"), nullptr);
    EXPECT_EQ(*m.find("a")->asInteger(), 4) << "the last duplicate wins";

    m.set("a", "replaced");
    m.set("B", true); // upper case sorts first in byte order
    m.set("ab", Value());
    // Replacing "a" adds nothing, while "B" and "ab" are new, so three entries become five.
    EXPECT_EQ(m.size(), 5u);
    EXPECT_EQ(m.begin()->first, "B");
    EXPECT_EQ(*m.find("a")->asString(), "replaced");
    EXPECT_TRUE(m.contains("ab"));
    // A stored null is still an entry: find returns a pointer to it, and a null pointer means the
    // name is absent.
    EXPECT_TRUE(m.find("ab")->isNull());
    EXPECT_EQ(m.find("abc"), nullptr);

    // The result tells whether an entry was removed, so a second erase of the same name returns
    // false and leaves the size alone.
    EXPECT_TRUE(m.erase("b"));
    EXPECT_FALSE(m.erase("b"));
    EXPECT_FALSE(m.contains("b"));
    EXPECT_EQ(m.size(), 4u);
}

// Maps of one shape share their names: a change to one must not show in another.
TEST(Map, MapsOfOneShapeChangeIndependently) {
    MapBuilder builder;
    builder.add("text", "first");
    builder.add("uid", "u1");
    const Map original = builder.build();
    EXPECT_EQ(builder.size(), 0u) << "build() leaves the builder empty";
    builder.add("uid", "u2");
    builder.add("text", "second");
    Map sibling = builder.build(); // same names, given in another order
    Map copy = original;

    // The changes cover replacing a value, adding a name and removing names, down to an empty map.
    // Any of them made in place on shared names would show up in the original, which is checked
    // afterwards.
    copy.set("text", "changed");
    sibling.set("extra", 1);
    sibling.erase("uid");
    copy.erase("uid");
    copy.erase("text");

    EXPECT_EQ(original, (Map{{"text", "first"}, {"uid", "u1"}}));
    EXPECT_EQ(sibling, (Map{{"extra", 1}, {"text", "second"}}));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.begin(), copy.end());
    EXPECT_EQ(copy, Map{});
    // A map emptied by erasing must still take new entries.
    copy.set("a", 1);
    EXPECT_EQ(copy, (Map{{"a", 1}}));
}

TEST(Map, EqualityFollowsTheValueOrder) {
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ((Map{{"a", 1}, {"b", "x"}}), (Map{{"b", "x"}, {"a", 1.0}}));
    // An entry holding null still counts, so it is not the same as a missing one.
    EXPECT_NE((Map{{"a", 1}}), (Map{{"a", 1}, {"b", Value()}}));
    EXPECT_NE((Map{{"a", 1}}), (Map{{"b", 1}}));
    EXPECT_NE((Map{{"a", "1"}}), (Map{{"a", 1}}));
}

// Scalars count 0 and a container counts one more than its deepest element, even when empty. The
// last case goes map, array, map, empty array, which makes 4; its shallow sibling "a" does not
// matter.
TEST(Value, DepthCountsNestedContainers) {
    struct Case {
        Value value;
        int depth;
    };
    const std::vector<Case> cases = {
        {Value(), 0},
        {Value("text"), 0},
        {Value(Array{}), 1},
        {Value(Map{}), 1},
        {Value(Array{Value(1), Value(2)}), 1},
        {Value(Array{Value(Array{})}), 2},
        {Value(Map{{"a", 1}, {"b", Array{Value(Map{{"c", Array{}}})}}}), 4},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].value.depth(), cases[i].depth) << "case " << i;
    }
}

} // namespace
} // namespace lunvik::core
