/*
 * Checks how a write turns the current document into the next one. Mostly tables of cases give an
 * optional document before, a write and the expected optional document after, where an empty
 * optional means that the document does not exist. Whole writes, transforms of a single field, and
 * the validation of a write's path and field names are tested separately. Refusals are compared by
 * their error code, and the time for server timestamps is passed in by the tests.
 */
#include "core/error.h"
#include "core/write.h"

#include <gtest/gtest.h>

namespace lunvik::core {
namespace {

// Since the time is an argument and not read from a clock, expected documents can contain it
// exactly.
const Value kNow = Value(Timestamp{1700000000, 5});

// Merging is the default here, so a case that replaces the whole document has to pass false. The
// fields are a list, which lets a test write the same name twice.
Write set(FieldWrites fields, bool merge = true) {
    return Write{WriteKind::Set, Path::parse("rooms/r1"), std::move(fields), merge};
}

Write update(FieldWrites fields) {
    return Write{WriteKind::Update, Path::parse("rooms/r1"), std::move(fields)};
}

Array arr(std::initializer_list<Value> values) {
    return Array(values);
}

// Returning "none" when nothing is thrown makes a missing refusal show up as a plain mismatch of
// codes. Exceptions of other types pass through and fail the test.
std::string errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.code();
    }
    return "none";
}

TEST(ApplyWrite, ChangesDocumentsAsEachKindSays) {
    const Map before{{"name", "Genel"}, {"count", 1}, {"tags", arr({"a"})}};
    struct Case {
        const char* name;
        std::optional<Map> before;
        Write write;
        std::optional<Map> after;
    };
    // Without merge the old document is ignored even by transforms: a union of b onto tags that
    // held a gives just b. An update that writes an empty Value keeps the field with that value
    // and does not remove it.
    const std::vector<Case> cases = {
        {"merged set keeps other fields", before, set({{"count", Value(2)}, {"extra", Value(true)}}),
         Map{{"name", "Genel"}, {"count", 2}, {"tags", arr({"a"})}, {"extra", true}}},
        {"merged set creates a missing document", std::nullopt, set({{"name", Value("New")}}),
         Map{{"name", "New"}}},
        {"set without merge replaces every field", before, set({{"count", Value(5)}}, false),
         Map{{"count", 5}}},
        {"set without merge transforms against nothing", before,
         set({{"tags", ArrayUnionTransform{arr({"b"})}}}, false), Map{{"tags", arr({"b"})}}},
        {"update changes named fields only", before, update({{"name", Value()}}),
         Map{{"name", Value()}, {"count", 1}, {"tags", arr({"a"})}}},
        {"update with no fields keeps the document", before, update({}), before},
        {"delete of an existing document", before, Write{WriteKind::Delete, Path::parse("rooms/r1"), {}},
         std::nullopt},
        {"delete of a missing document", std::nullopt, Write{WriteKind::Delete, Path::parse("rooms/r1"), {}},
         std::nullopt},
        {"server timestamp takes the given time", before, update({{"at", ServerTimestampTransform{}}}),
         Map{{"name", "Genel"}, {"count", 1}, {"tags", arr({"a"})}, {"at", kNow}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Map> after = applyWrite(c.before, c.write, kNow);
        // Presence is asserted first, so that both sides can be dereferenced below. For deletions
        // the check ends here, as there is no content to compare.
        ASSERT_EQ(after.has_value(), c.after.has_value());
        if (after) {
            EXPECT_EQ(Value(*after), Value(*c.after));
        }
    }
}

TEST(ApplyWrite, ServerTimestampIsWhatTheCallerGives) {
    // A client's local view resolves it to a pending timestamp.
    const auto local =
        applyWrite(std::nullopt, set({{"at", ServerTimestampTransform{}}}), PendingTimestamp{});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->find("at")->type(), ValueType::PendingTimestamp);
}

TEST(ApplyWrite, UpdateOfAMissingDocumentIsNotFound) {
    // The write itself is well formed, so the code can only come from the missing document. A
    // merged set in the same situation creates it.
    EXPECT_EQ(errorCode([] {
                  (void)applyWrite(std::nullopt, update({{"a", Value(1)}}), kNow);
              }),
              "not-found");
}

TEST(ApplyTransform, ArrayUnionAndRemove) {
    const Value ab = arr({"a", "b"});
    const Value text = "not an array";
    const Value one = arr({1});
    const Value xx = arr({"x", "x"});
    const Value mapK1 = arr({Map{{"k", 1}}});
    const Value mixed = arr({"a", 1, "b", "a", 1.0, "a"});
    struct Case {
        const char* name;
        // Null means the field is absent. Otherwise it points to one of the constants above, which
        // must outlive the table.
        const Value* current;
        FieldValue field;
        Value expected;
    };
    // Union compares against the array as it grows: onto a, b the elements c, c, 1, 1.0 append c
    // and 1, because the second c and 1.0 are then present. It leaves older duplicates alone,
    // whereas remove takes out every equal element. A field that is absent or not an array counts
    // as an empty array for both.
    const std::vector<Case> cases = {
        {"union appends missing elements in order", &ab, ArrayUnionTransform{arr({"c", "a", "d"})},
         arr({"a", "b", "c", "d"})},
        {"union adds a repeated given element once", &ab, ArrayUnionTransform{arr({"c", "c", 1, 1.0})},
         arr({"a", "b", "c", 1})},
        {"union treats 1 and 1.0 as the same element", &one, ArrayUnionTransform{arr({1.0, 2})}, arr({1, 2})},
        {"union keeps duplicates already present", &xx, ArrayUnionTransform{arr({"x"})}, arr({"x", "x"})},
        {"union on an absent field", nullptr, ArrayUnionTransform{arr({"a"})}, arr({"a"})},
        {"union on a non-array field", &text, ArrayUnionTransform{arr({"a"})}, arr({"a"})},
        {"union of nested values", &mapK1, ArrayUnionTransform{arr({Map{{"k", 1.0}}, Map{{"k", 2}}})},
         arr({Map{{"k", 1}}, Map{{"k", 2}}})},
        {"remove takes out every occurrence", &mixed, ArrayRemoveTransform{arr({"a", 1})}, arr({"b"})},
        {"remove of elements not present", &ab, ArrayRemoveTransform{arr({"z"})}, ab},
        {"remove on an absent field", nullptr, ArrayRemoveTransform{arr({"a"})}, arr({})},
        {"remove on a non-array field", &text, ArrayRemoveTransform{arr({"a"})}, arr({})},
        {"plain value replaces", &ab, Value(7), Value(7)},
        {"server timestamp", &ab, ServerTimestampTransform{}, kNow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value result = applyTransform(c.current, c.field, kNow);
        EXPECT_EQ(result, c.expected);
        // Equality crosses number types, so 1 equals 1.0. The type is therefore compared too,
        // though for the outer value only and not for the elements of an array.
        EXPECT_EQ(result.type(), c.expected.type());
    }
}

TEST(ApplyTransform, UnionOfManyElementsStaysExact) {
    Array present;
    Array given;
    // Present holds the 5000 even integers and given all 10000 numbers as doubles. The even
    // doubles equal integers already there, so 5000 odd ones are added: index 4999 is still 9998
    // and index 5000 is 1.
    for (int i = 0; i < 10000; ++i) {
        if (i % 2 == 0) {
            present.emplace_back(i);
        }
        given.emplace_back(static_cast<double>(i));
    }
    const Value current(present);
    const Value result = applyTransform(&current, ArrayUnionTransform{given}, kNow);
    const Array& a = *result.asArray();
    // The evens as they were, then the odds in the order given.
    ASSERT_EQ(a.size(), 10000u);
    EXPECT_EQ(a[4999], Value(9998));
    EXPECT_EQ(a[5000], Value(1));
    EXPECT_EQ(a.back(), Value(9999));
}

// Depth counts the arrays around the number: nested(0) is 1 and nested(2) is [[1]].
Value nested(int depth) {
    Value v = 1;
    for (int i = 0; i < depth; ++i) {
        v = Array{v};
    }
    return v;
}

TEST(ApplyWrite, RefusesDocumentsNestedTooDeeply) {
    // The document itself is one level: a field can hold kMaxDepth - 1 levels more.
    EXPECT_NO_THROW((void)applyWrite(std::nullopt, set({{"a", nested(kMaxDepth - 1)}}), kNow));
    EXPECT_EQ(errorCode([] {
                  (void)applyWrite(std::nullopt, set({{"a", nested(kMaxDepth)}}), kNow);
              }),
              "invalid-argument");
    // A union can deepen a field too.
    const Map before{{"a", nested(kMaxDepth - 1)}};
    // The union puts the given element inside the field's array, which makes kMaxDepth levels, and
    // the document adds one more. The existing document is within the limit, so the depth of the
    // result has to be checked.
    EXPECT_EQ(
        errorCode([&] {
            (void)applyWrite(before, update({{"a", ArrayUnionTransform{{nested(kMaxDepth - 1)}}}}), kNow);
        }),
        "invalid-argument");
}

TEST(ValidateWrite, RefusesMalformedWrites) {
    struct Case {
        const char* name;
        Write write;
    };
    // Apart from the two path cases, the path is a valid document path, so the field name must be
    // the cause. The repeated field has another one between its two writes, so comparing
    // neighbours would not find it.
    const std::vector<Case> cases = {
        {"collection path", Write{WriteKind::Set, Path::parse("rooms"), {{"a", Value(1)}}}},
        {"no path", Write{WriteKind::Delete, Path(), {}}},
        {"empty field name", set({{"", Value(1)}})},
        {"dotted field name", set({{"a.b", Value(1)}})},
        {"slash in field name", update({{"a/b", Value(1)}})},
        {"field written twice", set({{"a", Value(1)}, {"b", Value(2)}, {"a", Value(3)}})},
        {"field name too long", set({{std::string(1501, 'f'), Value(1)}})},
    };
    const Map before{{"keep", "me"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorCode([&] { validateWrite(c.write); }), "invalid-argument");
        // The document exists, so an update cannot fail as not-found here: applyWrite has to
        // refuse the malformed write itself.
        EXPECT_EQ(errorCode([&] { (void)applyWrite(before, c.write, kNow); }), "invalid-argument");
    }
    // A name of 1500 characters is the longest accepted, one less than the refused case above.
    EXPECT_NO_THROW(validateWrite(set({{std::string(1500, 'f'), Value(1)}, {"$odd but fine", Value(2)}})));
}

} // namespace
} // namespace lunvik::core
