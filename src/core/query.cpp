/*
 * Checks queries, tests documents against them and orders the results, as plain functions that
 * keep no state between calls. validateQuery tests the limits, and the other functions do not
 * repeat its checks. matches picks documents, sortKey takes the value one sorts by, and
 * compareKeys orders two such values with the document ids as tie-break. canonicalKey instead
 * writes the whole query as text, through appendBytes and appendValue.
 */
#include "core/query.h"

#include "core/error.h"

#include <bit>

namespace lunvik::core {

namespace {

[[noreturn]] void badQuery(const std::string& why) {
    fail("invalid-argument", why);
}

// Kinds that filters compare within. A pending timestamp has no kind: its value is not known yet.
enum class FilterKind { Null, Boolean, Number, Timestamp, String, Array, Map, None };

FilterKind filterKind(const Value& v) {
    // Integers and doubles share Number, so a filter on 5 also meets a stored 5.0.
    switch (v.type()) {
    case ValueType::Null:
        return FilterKind::Null;
    case ValueType::Boolean:
        return FilterKind::Boolean;
    case ValueType::Integer:
    case ValueType::Double:
        return FilterKind::Number;
    case ValueType::Timestamp:
        return FilterKind::Timestamp;
    case ValueType::PendingTimestamp:
        return FilterKind::None;
    case ValueType::String:
        return FilterKind::String;
    case ValueType::Array:
        return FilterKind::Array;
    case ValueType::Map:
        return FilterKind::Map;
    }
    return FilterKind::None;
}

// Length-prefixed text so that no choice of names or strings can make two queries share a key.
void appendBytes(std::string& out, std::string_view bytes) {
    // "ab" is written 2:ab, so a ":" or "|" inside a name is not taken for one of the key's own
    // marks.
    out += std::to_string(bytes.size());
    out += ':';
    out += bytes;
}

void appendValue(std::string& out, const Value& v) {
    switch (v.type()) {
    case ValueType::Null:
        out += 'n';
        return;
    case ValueType::Boolean:
        out += *v.asBool() ? "b1" : "b0";
        return;
    case ValueType::Integer:
        // The tag differs from a double's, so filters on 5 and on 5.0 get separate keys though
        // matches treats them alike.
        out += 'i';
        out += std::to_string(*v.asInteger());
        out += ';';
        return;
    case ValueType::Double:
        // The bit pattern is exact and has no textual spellings to normalise.
        out += 'd';
        out += std::to_string(std::bit_cast<std::uint64_t>(*v.asDouble()));
        out += ';';
        return;
    case ValueType::Timestamp:
        out += 't';
        out += std::to_string(v.asTimestamp()->seconds);
        out += '.';
        out += std::to_string(v.asTimestamp()->nanos);
        out += ';';
        return;
    case ValueType::PendingTimestamp:
        out += 'p';
        return;
    case ValueType::String:
        out += 's';
        appendBytes(out, *v.asString());
        return;
    case ValueType::Array:
        out += 'a';
        out += std::to_string(v.asArray()->size());
        out += '[';
        for (const Value& e : *v.asArray()) {
            appendValue(out, e);
        }
        out += ']';
        return;
    case ValueType::Map:
        out += 'm';
        out += std::to_string(v.asMap()->size());
        out += '{';
        // A Map keeps its names in byte order, so the order in which entries were added does not
        // show in the key.
        for (const auto& [name, e] : *v.asMap()) {
            appendBytes(out, name);
            appendValue(out, e);
        }
        out += '}';
        return;
    }
}

} // namespace

std::string Query::canonicalKey() const {
    // Example: collection rooms, n at least 5, t descending, limit 20 gives
    // c5:rooms|ge1:ni5;|od1:t|l20. Filters go in as listed, so swapping two different ones makes
    // another key.
    std::string key = "c";
    appendBytes(key, collection.str());
    for (const Filter& f : filters) {
        key += f.op == FilterOp::GreaterOrEqual ? "|ge" : "|lt";
        appendBytes(key, f.field);
        appendValue(key, f.value);
    }
    if (orderBy) {
        key += orderBy->descending ? "|od" : "|oa";
        appendBytes(key, orderBy->field);
    }
    if (limit) {
        key += "|l";
        key += std::to_string(*limit);
    }
    return key;
}

void validateQuery(const Query& query) {
    // An empty path fails here too: zero segments is not an odd count.
    if (!query.collection.isCollection()) {
        badQuery("A query needs a collection path, not \"" + query.collection.str() + "\".");
    }
    if (query.filters.size() > kMaxFilters) {
        badQuery("A query has at most " + std::to_string(kMaxFilters) + " filters.");
    }
    for (const Filter& f : query.filters) {
        if (f.field.empty()) {
            badQuery("A filter has an empty field name.");
        }
    }
    if (query.orderBy && query.orderBy->field.empty()) {
        badQuery("The order has an empty field name.");
    }
    if (query.limit && (*query.limit == 0 || *query.limit > kMaxLimit)) {
        badQuery("A query limit must be from 1 to " + std::to_string(kMaxLimit) + ".");
    }
}

bool matches(const Query& query, const Map& data) {
    for (const Filter& f : query.filters) {
        const Value* v = data.find(f.field);
        if (!v) {
            return false;
        }
        const FilterKind kind = filterKind(*v);
        if (kind == FilterKind::None || kind != filterKind(f.value)) {
            return false;
        }
        const auto c = compare(*v, f.value);
        // Tests for failure: with 10 on both sides c is 0, which passes GreaterOrEqual and fails
        // Less. NaN sorts below the other numbers, so a stored NaN passes Less 10.
        if (f.op == FilterOp::GreaterOrEqual ? c < 0 : c >= 0) {
            return false;
        }
    }
    return true;
}

const Value& sortKey(const Query& query, const Map& data) {
    // Static because a reference is returned. A document without the order field is not dropped:
    // it ties with one that holds null.
    static const Value kNull;
    if (!query.orderBy) {
        return kNull;
    }
    const Value* v = data.find(query.orderBy->field);
    return v ? *v : kNull;
}

std::weak_ordering compareKeys(const Value& keyA, std::string_view idA, const Value& keyB,
                               std::string_view idB) {
    // 1 and 1.0 tie here, and the id then decides.
    if (auto c = compare(keyA, keyB); c != 0) {
        return c;
    }
    return compareBytes(idA, idB);
}

} // namespace lunvik::core
