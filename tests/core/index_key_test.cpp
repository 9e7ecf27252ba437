/*
 * Checks that comparing the byte keys from indexKey() orders values exactly as compare() orders
 * the values themselves, equal ones included. A hand-picked list of awkward neighbours is tried
 * pair by pair, then random nested values built partly from the same list. Both tests reduce the
 * two results to -1, 0 or 1 through keyOrder() and sign() before matching them. compare() is the
 * reference throughout, so no expected order is written down.
 */
#include "core/index_key.h"

#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace lunvik::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

int sign(std::weak_ordering c) {
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// What a B-tree of keys does: unsigned bytes, a prefix first.
int keyOrder(const Value& a, const Value& b) {
    // The result may be any negative or positive number, so it is reduced to its sign to match
    // sign().
    const int c = indexKey(a).compare(indexKey(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Neighbours that are easy to get wrong: numbers of both kinds around the precision of doubles,
// zero bytes inside strings and names, prefixes of containers.
std::vector<Value> edgeValues() {
    // Above 2^53 doubles can't hold every integer: 9007199254740993 would round to 2^53, and the
    // int64 maximum would round to 2^63. A key made by converting integers to double would merge
    // such neighbours.
    const double two53 = 9007199254740992.0;
    const double two63 = 9223372036854775808.0;
    // The list isn't sorted, so a position says nothing about order. Strings with zero bytes are
    // given a length, or they would end at the first one.
    return {
        Value(),
        Value(false),
        Value(true),
        Value(kNaN),
        Value(-kNaN),
        Value(-kInf),
        Value(-two63),
        Value(-9223372036854777856.0),
        Value(kMin),
        Value(kMin + 1),
        Value(-2.5),
        Value(-2),
        Value(-0.0),
        Value(0),
        Value(0.0),
        Value(std::numeric_limits<double>::denorm_min()),
        Value(1),
        Value(1.0),
        Value(two53),
        Value(std::int64_t{9007199254740993}),
        Value(std::int64_t{9007199254740992}),
        Value(kMax - 1),
        Value(kMax),
        Value(two63),
        Value(kInf),
        Value(Timestamp{kMin, 0}),
        Value(Timestamp{-1, 999'999'999}),
        Value(Timestamp{0, 0}),
        Value(Timestamp{0, 1}),
        Value(Timestamp{1, 0}),
        Value(PendingTimestamp{}),
        Value(""),
        Value(std::string("\0", 1)),
        Value(std::string("\0\0", 2)),
        Value(std::string("\0\x01", 2)),
        Value("\x01"),
        Value("a"),
        Value(std::string("a\0", 2)),
        Value(std::string("a\0b", 3)),
        Value("ab"),
        Value("\xff"),
        Value(Array{}),
        Value(Array{Value()}),
        Value(Array{Value(), Value()}),
        Value(Array{Value(1)}),
        Value(Array{Value(1.0), Value("x")}),
        Value(Array{Value(1), Value("x")}),
        Value(Array{Value("")}),
        Value(Array{Value(Array{})}),
        Value(Map{}),
        Value(Map{{"a", 1}}),
        Value(Map{{"a", 1}, {"b", 0}}),
        Value(Map{{std::string("a\0", 2), 0}}),
        Value(Map{{"a", 2}}),
        Value(Map{{"b", Value()}}),
    };
}

// Runs each pair both ways round and each value against itself, so a key that orders well in one
// direction only, or differs between equal values, is caught.
TEST(IndexKey, OrdersEveryPairAsTheValuesCompare) {
    const std::vector<Value> values = edgeValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = 0; j < values.size(); ++j) {
            EXPECT_EQ(keyOrder(values[i], values[j]), sign(compare(values[i], values[j])))
                << "values #" << i << " and #" << j;
        }
    }
}

Value randomValue(std::mt19937_64& random, int depth) {
    static const std::vector<Value> pool = edgeValues();
    // At depth 0 only the first three kinds can be drawn, which ends the recursion.
    std::uniform_int_distribution<int> kind(0, depth > 0 ? 4 : 2);
    switch (kind(random)) {
    case 0:
        return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
    // Shifting by 0 to 63 bits spreads the integers over all sizes; by 63, only 0 or -1 is left.
    case 1:
        return Value(static_cast<std::int64_t>(random()) >>
                     std::uniform_int_distribution<int>(0, 63)(random));
    case 2: {
        // Short texts over four bytes often share a prefix or are equal, cases that long random
        // texts would hardly ever hit.
        std::string text(std::uniform_int_distribution<int>(0, 3)(random), '\0');
        for (char& c : text) {
            // The literal is split because `\x01a` in one piece would be read as a single hex
            // escape.
            c = "\0\x01"
                "a\xff"[std::uniform_int_distribution<int>(0, 3)(random)];
        }
        return Value(std::move(text));
    }
    case 3: {
        Array array;
        for (int n = std::uniform_int_distribution<int>(0, 3)(random); n > 0; --n) {
            array.push_back(randomValue(random, depth - 1));
        }
        return Value(std::move(array));
    }
    default: {
        MapBuilder builder;
        const char* names[] = {"a", "b"};
        // `n` must not exceed the two names; the maps are empty, have `a`, or have `a` and `b`.
        for (int n = std::uniform_int_distribution<int>(0, 2)(random), i = 0; i < n; ++i) {
            builder.add(names[i], randomValue(random, depth - 1));
        }
        return Value(builder.build());
    }
    }
}

TEST(IndexKey, OrdersNestedValuesAsTheyCompare) {
    // A fixed seed lets a failing case number be reached again.
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 20000; ++i) {
        const Value a = randomValue(random, 2);
        const Value b = randomValue(random, 2);
        ASSERT_EQ(keyOrder(a, b), sign(compare(a, b))) << "case " << i;
    }
}

} // namespace
} // namespace lunvik::core
