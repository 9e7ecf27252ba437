// Which fields the document stores index, and how: the same in every storage engine, so that a
// query is read the same way whichever one holds the documents.
#pragma once

#include "core/query.h"
#include "core/value.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::server {

struct IndexedField {
    std::string_view collection;
    std::string_view field;
};

// The fields that range queries read through the index: the people search by e-mail prefix. A fixed
// list rather than every string field, so that chat messages (text, names) cost no index writes.
// Adding or removing an entry is enough: the next start builds or drops its rows.
inline constexpr std::array kIndexedFields = {
    IndexedField{"users", "email"},
};

// The fields whose order the live queries read documents in, as (collection pattern, field): `*`
// stands for one segment. Each document of a matching collection has a row, also without the field
// (it sorts as null). The next start builds a newly listed field and drops one no longer listed.
inline constexpr std::array kOrderedFields = {
    IndexedField{"rooms/*/messages", "timestamp"},
};

// Whether `collection` is one of those `pattern` names.
[[nodiscard]] bool matchesPattern(std::string_view pattern, std::string_view collection);
[[nodiscard]] bool isOrdered(std::string_view collection, std::string_view field);
[[nodiscard]] bool hasOrderedFields(std::string_view collection);
[[nodiscard]] bool isDeclared(std::string_view collection, std::string_view field);
// The ordered index key of a document's field (core::indexKey; null when it has none).
[[nodiscard]] std::string orderKeyOf(const core::Map* data, std::string_view field);

// How a change of one document moves its rows of the ordered index: per ordered field of its
// collection whose key changes, the key of the row to take out (it existed) and of the one to put in
// (it exists now). An edit that keeps the order, the common case of a message, moves nothing.
struct OrderMove {
    std::string_view field;
    std::optional<std::string> erase;
    std::optional<std::string> put;
};
[[nodiscard]] std::vector<OrderMove> orderMoves(std::string_view collection, const core::Map* before,
                                                const core::Map* after);

// The string range a query's filters put on its first indexed field: lower <= s (< upper).
struct StringRange {
    std::string_view field;
    std::string_view lower;
    std::optional<std::string_view> upper;
    [[nodiscard]] bool empty() const { return upper && *upper <= lower; }
};
[[nodiscard]] std::optional<StringRange> stringRangeOf(const core::Query& query);

} // namespace lunvik::server
