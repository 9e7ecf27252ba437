/*
 * Checks how a Query selects, orders, identifies and validates. Filter tests call matches on
 * single documents, while the order tests go through a small in-memory run that filters, sorts by
 * key and id, reverses for descending order and then cuts to the limit. The remaining tests
 * require different queries to have different canonical keys and malformed ones to be refused with
 * "invalid-argument".
 */
#include "core/error.h"
#include "core/query.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace lunvik::core {
namespace {

// Parsing accepts document paths too, so a query built on "rooms/r1" exists without complaint
// until validateQuery sees it.
Query on(std::string collection) {
    Query q;
    q.collection = Path::parse(collection);
    return q;
}

// U+F8FF is EF A3 BF in UTF-8, so as an exclusive upper bound it admits strings that start with
// "ab" and go on with a byte below EF, such as the C3 of "abé".
const std::string kPrefixEnd = "ab\xef\xa3\xbf"; // "ab" followed by U+F8FF

TEST(QueryMatches, PrefixSearchByRange) {
    Query q = on("users");
    // Both filters must hold at once: "b" passes the lower bound but not the upper, and "aa"
    // passes the upper but not the lower.
    q.filters = {{"email", FilterOp::GreaterOrEqual, "ab"}, {"email", FilterOp::Less, kPrefixEnd}};
    struct Case {
        Map data;
        bool matches;
    };
    const std::vector<Case> cases = {
        {Map{{"email", "ab"}}, true},
        {Map{{"email", "abc"}}, true},
        {Map{{"email", "ab.cd@example.org"}}, true},
        {Map{{"email", "ab\xc3\xa9"}}, true}, // abé
        {Map{{"email", "Abc"}}, false},
        {Map{{"email", "xab"}}, false},
        {Map{{"email", "aa"}}, false},
        {Map{{"email", "b"}}, false},
        {Map{{"name", "abc"}}, false},                // field absent
        {Map{{"email", Value()}}, false},             // null is another kind
        {Map{{"email", Array{Value("abc")}}}, false}, // so is an array
    };
    for (const Case& c : cases) {
        // The case number comes from the element's address, so the loop has to bind by reference;
        // a copy would not lie inside the vector.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()));
        EXPECT_EQ(matches(q, c.data), c.matches);
    }
}

// A field must be of the filter's kind before its order counts. Integers and doubles are one kind,
// so 5.5 passes a bound of 5, but the string "6" does not. A pending timestamp is a kind apart
// from a real one and therefore fails both a lower bound of 0 and an upper bound of 99 seconds.
TEST(QueryMatches, ComparesOnlyValuesOfTheFilterKind) {
    struct Case {
        const char* name;
        Filter filter;
        Value field;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"int against int", {"n", FilterOp::GreaterOrEqual, 5}, 5, true},
        {"double against int", {"n", FilterOp::GreaterOrEqual, 5}, 5.5, true},
        {"int below double bound", {"n", FilterOp::Less, 5.5}, 5, true},
        {"less is strict", {"n", FilterOp::Less, 5}, 5.0, false},
        // Strings sort above numbers, yet a string never passes a number filter.
        {"string against number", {"n", FilterOp::GreaterOrEqual, 5}, "6", false},
        {"number against string", {"n", FilterOp::Less, "z"}, 1, false},
        {"bool against number", {"n", FilterOp::Less, 5}, true, false},
        {"null against number", {"n", FilterOp::Less, 5}, Value(), false},
        {"timestamp against timestamp",
         {"t", FilterOp::GreaterOrEqual, Timestamp{10, 0}},
         Timestamp{10, 1},
         true},
        {"timestamp against number", {"t", FilterOp::GreaterOrEqual, 0}, Timestamp{10, 0}, false},
        {"pending timestamp against timestamp",
         {"t", FilterOp::GreaterOrEqual, Timestamp{0, 0}},
         PendingTimestamp{},
         false},
        {"pending timestamp against upper bound",
         {"t", FilterOp::Less, Timestamp{99, 0}},
         PendingTimestamp{},
         false},
        {"null against null", {"n", FilterOp::GreaterOrEqual, Value()}, Value(), true},
        {"bool against bool", {"b", FilterOp::GreaterOrEqual, true}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Query q = on("items");
        q.filters = {c.filter};
        // The document is built with the filter's own field name, so the field is present in each
        // case and just kind and value decide.
        EXPECT_EQ(matches(q, Map{{c.filter.field, c.field}}), c.matches);
    }
    EXPECT_TRUE(matches(on("items"), Map{})) << "no filter passes everything";
}

// Serves as a plain model of running a query, returning the ids in result order. The steps cannot
// be swapped: limiting before the sort or the reversal would keep the wrong documents.
std::vector<std::string> ordered(const Query& q, const std::vector<std::pair<std::string, Map>>& docs) {
    std::vector<std::pair<Value, std::string>> keyed;
    for (const auto& [id, data] : docs) {
        if (matches(q, data)) {
            keyed.emplace_back(sortKey(q, data), id);
        }
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return compareKeys(a.first, a.second, b.first, b.second) < 0;
    });
    if (q.orderBy && q.orderBy->descending) {
        // Reversing the whole list also reverses the tie-break: documents "a" and "d", both with t
        // equal to 2, come out as a, d ascending and d, a descending.
        std::reverse(keyed.begin(), keyed.end());
    }
    if (q.limit && keyed.size() > *q.limit) {
        keyed.resize(*q.limit);
    }
    std::vector<std::string> ids;
    for (const auto& k : keyed) {
        ids.push_back(k.second);
    }
    return ids;
}

TEST(QueryOrder, SortsByFieldThenIdWithAbsentAsNull) {
    const std::vector<std::pair<std::string, Map>> docs = {
        {"d", Map{{"t", 2}}},      {"a", Map{{"t", 2.0}}}, {"c", Map{}},
        {"b", Map{{"t", "text"}}}, {"e", Map{{"t", 1}}},
    };
    // Without orderBy each sort key is null, even for documents that have the field, so the ids
    // alone decide the order.
    Query q = on("items");
    EXPECT_EQ(ordered(q, docs), (std::vector<std::string>{"a", "b", "c", "d", "e"})) << "by id without order";
    q.orderBy = OrderBy{"t", false};
    // Ascending, the missing field of "c" counts as null and comes first, then 1, then the two
    // equal numbers by id, and last the string.
    EXPECT_EQ(ordered(q, docs), (std::vector<std::string>{"c", "e", "a", "d", "b"}));
    q.orderBy->descending = true;
    EXPECT_EQ(ordered(q, docs), (std::vector<std::string>{"b", "d", "a", "e", "c"}));
    q.limit = 2;
    EXPECT_EQ(ordered(q, docs), (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(sortKey(on("items"), Map{{"t", 1}}).isNull());
}

// A pending timestamp has to sort above the largest possible real one, so that a message still
// being sent heads a newest-first list whatever times the others carry.
TEST(QueryOrder, PendingTimestampIsNewestInADescendingTimeline) {
    Query q = on("rooms/Genel/messages");
    q.orderBy = OrderBy{"timestamp", true};
    const std::vector<std::pair<std::string, Map>> docs = {
        {"old", Map{{"timestamp", Timestamp{100, 0}}}},
        {"sending", Map{{"timestamp", PendingTimestamp{}}}},
        {"far-future", Map{{"timestamp", Timestamp{std::numeric_limits<std::int64_t>::max(), 999'999'999}}}},
        {"recent", Map{{"timestamp", Timestamp{200, 0}}}},
    };
    EXPECT_EQ(ordered(q, docs), (std::vector<std::string>{"sending", "far-future", "recent", "old"}));
}

TEST(QueryOrder, TiesFallToIdBytes) {
    // 1 and 1.0 are equal as keys, so the id bytes decide and "Z" (5A) precedes "a" (61). In the
    // next line the keys differ and the ids no longer matter.
    EXPECT_TRUE(compareKeys(1, "Z", 1.0, "a") < 0);
    EXPECT_TRUE(compareKeys(2, "A", 1, "z") > 0);
    EXPECT_TRUE(compareKeys(Value(), "x", Value(), "x") == 0);
}

TEST(Query, CanonicalKeyIdentifiesTheQuery) {
    Query base = on("rooms/Genel/messages");
    base.filters = {{"n", FilterOp::GreaterOrEqual, 1}};
    base.orderBy = OrderBy{"timestamp", true};
    base.limit = 20;

    Query same = base;
    EXPECT_EQ(base.canonicalKey(), same.canonicalKey());

    // Each copy differs from the base in one property. Changing the value from 1 to "1" checks
    // that the key records the kind as well as the digits.
    std::vector<Query> different(9, base);
    different[0].collection = Path::parse("rooms/Genel/other");
    different[1].filters[0].value = "1";
    different[2].filters[0].value = 1.5;
    different[3].filters[0].op = FilterOp::Less;
    different[4].filters[0].field = "m";
    different[5].orderBy->descending = false;
    different[6].orderBy.reset();
    different[7].limit.reset();
    different[8].limit = 21;
    Query splitName = base; // lengths keep names and values apart
    // One value containing separator-like text is set against two filters made of similar pieces;
    // a key that merely joined its parts could confuse them.
    splitName.filters = {{"n", FilterOp::GreaterOrEqual, "a|ge1:b"}};
    Query twoFilters = base;
    twoFilters.filters = {{"n", FilterOp::GreaterOrEqual, "a"}, {"b", FilterOp::GreaterOrEqual, ""}};
    different.push_back(splitName);
    different.push_back(twoFilters);

    std::vector<std::string> keys = {base.canonicalKey()};
    for (const Query& q : different) {
        keys.push_back(q.canonicalKey());
    }
    // Sorting puts equal keys side by side, so one pass over neighbours finds a duplicate between
    // any two queries, not just with the base.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end())
        << "two different queries share a key";
}

TEST(ValidateQuery, RefusesMalformedQueries) {
    struct Case {
        const char* name;
        Query query;
    };
    // Cases hold their query by value, so changing or reusing q afterwards leaves those already
    // added untouched.
    std::vector<Case> cases;
    cases.push_back({"document path", on("rooms/r1")});
    cases.push_back({"no path", Query{}});
    Query q = on("rooms");
    q.filters = {{"", FilterOp::Less, 1}};
    cases.push_back({"empty filter field", q});
    q = on("rooms");
    q.filters.assign(kMaxFilters + 1, Filter{"n", FilterOp::Less, 1});
    cases.push_back({"too many filters", q});
    q = on("rooms");
    q.orderBy = OrderBy{"", false};
    cases.push_back({"empty order field", q});
    q = on("rooms");
    q.limit = 0;
    cases.push_back({"zero limit", q});
    q.limit = kMaxLimit + 1;
    cases.push_back({"limit too large", q});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            validateQuery(c.query);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), "invalid-argument");
        }
    }
    // Sits exactly on the limits for filter count and result size, so a bound that is off by one
    // fails here or in the cases above.
    q = on("rooms/r1/messages");
    q.filters.assign(kMaxFilters, Filter{"n", FilterOp::Less, 1});
    q.orderBy = OrderBy{"timestamp", true};
    q.limit = kMaxLimit;
    EXPECT_NO_THROW(validateQuery(q));
}

} // namespace
} // namespace lunvik::core
