#include "server/documents/store/store.h"

#include "core/codec.h"
#include "core/index_key.h"
#include "server/documents/store/index_layout.h"

#include <algorithm>

namespace lunvik::server {

bool matchesPattern(std::string_view pattern, std::string_view collection) {
    for (;;) {
        const auto p = pattern.find('/');
        const auto c = collection.find('/');
        const std::string_view ps = pattern.substr(0, p);
        const std::string_view cs = collection.substr(0, c);
        if (ps != "*" ? ps != cs : cs.empty()) {
            return false;
        }
        if (p == std::string_view::npos || c == std::string_view::npos) {
            return p == c;
        }
        pattern.remove_prefix(p + 1);
        collection.remove_prefix(c + 1);
    }
}

bool isOrdered(std::string_view collection, std::string_view field) {
    return std::any_of(kOrderedFields.begin(), kOrderedFields.end(), [&](const IndexedField& f) {
        return f.field == field && matchesPattern(f.collection, collection);
    });
}

bool hasOrderedFields(std::string_view collection) {
    return std::any_of(kOrderedFields.begin(), kOrderedFields.end(),
                       [&](const IndexedField& f) { return matchesPattern(f.collection, collection); });
}

std::string orderKeyOf(const core::Map* data, std::string_view field) {
    static const core::Value null;
    const core::Value* value = data ? data->find(field) : nullptr;
    return core::indexKey(value ? *value : null);
}

std::vector<OrderMove> orderMoves(std::string_view collection, const core::Map* before, const core::Map* after) {
    std::vector<OrderMove> moves;
    for (const IndexedField& f : kOrderedFields) {
        if (!matchesPattern(f.collection, collection)) {
            continue;
        }
        std::optional<std::string> oldKey;
        std::optional<std::string> newKey;
        if (before) {
            oldKey = orderKeyOf(before, f.field);
        }
        if (after) {
            newKey = orderKeyOf(after, f.field);
        }
        if (oldKey && newKey && *oldKey == *newKey) {
            continue;
        }
        moves.push_back({f.field, std::move(oldKey), std::move(newKey)});
    }
    return moves;
}

bool isDeclared(std::string_view collection, std::string_view field) {
    return std::any_of(kIndexedFields.begin(), kIndexedFields.end(),
                       [&](const IndexedField& f) { return f.collection == collection && f.field == field; });
}

std::optional<StringRange> stringRangeOf(const core::Query& query) {
    for (const core::Filter& chosen : query.filters) {
        if (!chosen.value.isString() || !isDeclared(query.collection.str(), chosen.field)) {
            continue;
        }
        // string_view compares as unsigned bytes, the core string order.
        StringRange range{chosen.field, {}, std::nullopt};
        for (const core::Filter& f : query.filters) {
            const std::string* bound = f.field == chosen.field ? f.value.asString() : nullptr;
            if (bound == nullptr) {
                continue;
            }
            if (f.op == core::FilterOp::GreaterOrEqual) {
                range.lower = std::max<std::string_view>(range.lower, *bound);
            } else if (!range.upper || std::string_view(*bound) < *range.upper) {
                range.upper = *bound;
            }
        }
        return range;
    }
    return std::nullopt;
}

bool Store::ordered(const core::Path& collection, std::string_view field) {
    return isOrdered(collection.str(), field);
}

bool Store::indexed(const core::Path& collection, std::string_view field) {
    return isDeclared(collection.str(), field);
}

bool Store::rangeApplies(const core::Query& query) {
    return std::any_of(query.filters.begin(), query.filters.end(), [&](const core::Filter& f) {
        return f.value.isString() && indexed(query.collection, f.field);
    });
}

std::optional<std::vector<core::Document>> Store::rangeCandidates(const core::Query& query) {
    const std::optional<StringRange> range = stringRangeOf(query);
    if (!range) {
        return std::nullopt;
    }
    if (range->empty()) {
        return std::vector<core::Document>{};
    }
    return stringRange(query.collection, range->field, range->lower, range->upper);
}

core::MapPtr ParsedCopies::get(const std::string& collection, std::string_view id, std::uint64_t seq,
                               std::string_view json) {
    std::string key = collection;
    key += '/';
    key += id;
    auto [it, fresh] = _held.try_emplace(std::move(key));
    if (!fresh && it->second.seq == seq) {
        if (core::MapPtr held = it->second.data.lock()) {
            return held;
        }
    }
    auto data = std::make_shared<const core::Map>(core::codec::parseMap(json));
    it->second = {seq, data};
    sweep();
    return data;
}

// What nobody holds any more goes once the table has doubled since the last sweep: amortized, a
// constant per entry, and the table stays within twice what is held.
void ParsedCopies::sweep() {
    if (_held.size() >= _sweepAt) {
        std::erase_if(_held, [](const auto& entry) { return entry.second.data.expired(); });
        _sweepAt = std::max<std::size_t>(1024, 2 * _held.size());
    }
}

} // namespace lunvik::server
