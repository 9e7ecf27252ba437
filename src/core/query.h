// Queries over one collection: filters, order, limit; and the order they put documents in.
#pragma once

#include "core/path.h"
#include "core/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lunvik::core {

enum class FilterOp { GreaterOrEqual, Less };

struct Filter {
    std::string field;
    FilterOp op = FilterOp::GreaterOrEqual;
    Value value;
};

struct OrderBy {
    std::string field;
    bool descending = false;
};

struct Query {
    Path collection; // a collection path
    std::vector<Filter> filters;
    std::optional<OrderBy> orderBy; // none: by document id ascending
    std::optional<std::uint32_t> limit;

    // A stable text form: equal queries have equal keys (used to share one view among listeners).
    [[nodiscard]] std::string canonicalKey() const;
};

inline constexpr std::size_t kMaxFilters = 8;
inline constexpr std::uint32_t kMaxLimit = 100000;

// Throws Error("invalid-argument") for a non-collection path, an empty field name, too many filters
// or a limit of 0 or above kMaxLimit.
void validateQuery(const Query& query);

// Whether a document passes every filter. A filter matches only a present field whose value has the
// same kind as the filter value (numbers together, timestamps together) and compares as asked.
[[nodiscard]] bool matches(const Query& query, const Map& data);

// The value a document sorts by: the order field (null when absent), or null without an order. A
// reference into `data` (or to a static null), valid while `data` lives.
[[nodiscard]] const Value& sortKey(const Query& query, const Map& data);

// Ascending storage order of (sort key, id): sort key by the total value order, then id by bytes.
// A query with a descending order lists documents in the reverse of this order.
[[nodiscard]] std::weak_ordering compareKeys(const Value& keyA, std::string_view idA, const Value& keyB,
                                             std::string_view idB);

} // namespace lunvik::core
