/*
 * Computes what a document holds after one write, without storing anything. applyWrite() validates
 * the write, decides whether the existing fields are kept, and then resolves each written field
 * through applyTransform(), which turns a plain value, server timestamp, array union or array
 * removal into a final value. Faults in the write are reported through fail(), and an empty result
 * means that the document is gone.
 */
#include "core/write.h"

#include "core/error.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace lunvik::core {

namespace {

constexpr std::size_t kMaxFieldNameBytes = 1500;

[[noreturn]] void badWrite(const std::string& why) {
    fail("invalid-argument", why);
}

// Lives as long as the program, so presentArray() can return a reference to it.
const Array kEmptyArray;

// A missing field and one that holds something other than an array both count as empty, so a union
// on a string field replaces the string with an array.
const Array& presentArray(const Value* current) {
    const Array* a = current ? current->asArray() : nullptr;
    return a ? *a : kEmptyArray;
}

bool valueLess(const Value& a, const Value& b) {
    return compare(a, b) < 0;
}

// Union with ordered lookups: a client may send many elements against a long array, and comparing
// every pair would let one write cost quadratic time on the server.
Array arrayUnion(const Array& present, const Array& elements) {
    Array result = present;
    result.reserve(present.size() + elements.size());
    // The set holds indexes and compares the values behind them in `result`, so no element is
    // stored twice and growth of the vector does no harm.
    auto less = [&result](std::size_t a, std::size_t b) { return valueLess(result[a], result[b]); };
    std::set<std::size_t, decltype(less)> seen(less);
    // Repeats already in the array stay in the result: they are just not indexed again. [1, 1]
    // united with [1, 2] gives [1, 1, 2].
    for (std::size_t i = 0; i < result.size(); ++i) {
        seen.insert(i);
    }
    for (const Value& element : elements) {
        // The element goes in first because the comparison reads it by index. If an equal one is
        // found, its index was not inserted and it can be taken off again.
        result.push_back(element);
        if (!seen.insert(result.size() - 1).second) {
            result.pop_back();
        }
    }
    return result;
}

// Drops all occurrences of each listed value and keeps the order of the rest: [1, 2, 1] without
// [1] is [2]. Sorting pointers to the elements allows a binary search for each present value.
Array arrayRemove(const Array& present, const Array& elements) {
    std::vector<const Value*> removed;
    removed.reserve(elements.size());
    for (const Value& e : elements) {
        removed.push_back(&e);
    }
    auto less = [](const Value* a, const Value* b) { return valueLess(*a, *b); };
    std::sort(removed.begin(), removed.end(), less);
    Array result;
    result.reserve(present.size());
    for (const Value& v : present) {
        if (!std::binary_search(removed.begin(), removed.end(), &v, less)) {
            result.push_back(v);
        }
    }
    return result;
}

} // namespace

Value applyTransform(const Value* current, const FieldValue& field, const ServerTimeValue& serverTime) {
    if (const Value* plain = std::get_if<Value>(&field)) {
        return *plain;
    }
    // The time is passed in by the caller, so all timestamp fields of one write get the same
    // value.
    if (std::holds_alternative<ServerTimestampTransform>(field)) {
        return serverTime;
    }
    if (const auto* u = std::get_if<ArrayUnionTransform>(&field)) {
        return arrayUnion(presentArray(current), u->elements);
    }
    return arrayRemove(presentArray(current), std::get<ArrayRemoveTransform>(field).elements);
}

void validateWrite(const Write& write) {
    if (!write.path.isDocument()) {
        badWrite("A write needs a document path (collection/id), not \"" + write.path.str() + "\".");
    }
    // The views point into the names in `write.fields`, which outlive this set.
    std::unordered_set<std::string_view> names;
    names.reserve(write.fields.size());
    for (const auto& [name, value] : write.fields) {
        if (name.empty()) {
            badWrite("A field name is empty.");
        }
        if (name.size() > kMaxFieldNameBytes) {
            badWrite("A field name is longer than " + std::to_string(kMaxFieldNameBytes) + " bytes.");
        }
        if (name.find_first_of("./") != std::string::npos) {
            badWrite("Field name \"" + name +
                     "\" contains \".\" or \"/\"; only top-level names are allowed.");
        }
        if (!names.insert(name).second) {
            badWrite("Field \"" + name + "\" is written twice in one write.");
        }
    }
}

std::optional<Map> applyWrite(const std::optional<Map>& before, const Write& write,
                              const ServerTimeValue& serverTime) {
    // Runs before the kind is looked at, so a delete with a bad path or bad fields is refused too.
    validateWrite(write);
    if (write.kind == WriteKind::Delete) {
        return std::nullopt;
    }
    if (write.kind == WriteKind::Update && !before) {
        fail("not-found", "No document to update at \"" + write.path.str() + "\".");
    }
    // A write that is neither an update nor a merge starts from nothing, and its transforms do not
    // see the old fields. Uniting ["b"] with a stored ["a"] gives ["a", "b"] in a merge but ["b"]
    // otherwise. A merge without an existing document simply creates one.
    const bool keep = write.kind == WriteKind::Update || write.merge;
    const Map* kept = keep && before ? &*before : nullptr;
    MapBuilder after;
    // An upper bound: a field both kept and written is counted twice.
    after.reserve((kept ? kept->size() : 0) + write.fields.size());
    if (kept) {
        for (const auto& [name, value] : *kept) {
            after.add(name, value);
        }
    }
    // Names are unique within a write (validated), so a field's present value is the kept one.
    for (const auto& [name, field] : write.fields) {
        // The depth check follows the transform, so it covers the resulting array and not just the
        // elements sent. A value of depth kMaxDepth - 1 is the deepest that passes.
        Value value = applyTransform(kept ? kept->find(name) : nullptr, field, serverTime);
        // The document is one level above its fields; the fields kept were checked when written.
        if (1 + value.depth() > kMaxDepth) {
            badWrite("Field \"" + name + "\" nests deeper than " + std::to_string(kMaxDepth) + " levels.");
        }
        after.add(name, std::move(value));
    }
    return after.build();
}

} // namespace lunvik::core
