#include "core/value.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace lunvik::core {

namespace {

// Rank of a kind in the cross-type order; integers and doubles share one rank.
int rank(ValueType type) {
    switch (type) {
    case ValueType::Null:
        return 0;
    case ValueType::Boolean:
        return 1;
    case ValueType::Integer:
    case ValueType::Double:
        return 2;
    case ValueType::Timestamp:
        return 3;
    case ValueType::PendingTimestamp:
        return 4;
    case ValueType::String:
        return 5;
    case ValueType::Array:
        return 6;
    case ValueType::Map:
        return 7;
    }
    return 8;
}

std::weak_ordering compareDoubles(double a, double b) {
    // With < alone NaN would tie with every number, which is no valid order for sorting, so it is
    // placed by hand. 0.0 and -0.0 do tie.
    const bool nanA = std::isnan(a);
    const bool nanB = std::isnan(b);
    if (nanA || nanB) {
        return nanB <=> nanA; // NaN first, and equal to itself
    }
    if (a < b) {
        return std::weak_ordering::less;
    }
    if (a > b) {
        return std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
}

// Exact: converting the integer to double would round above 2^53.
std::weak_ordering compareIntegerDouble(std::int64_t i, double d) {
    if (std::isnan(d)) {
        return std::weak_ordering::greater;
    }
    constexpr double kTwo63 = 9223372036854775808.0;
    // No int64 reaches 2^63, and infinity ends here too. The lower bound is strict because -2^63
    // is itself an int64.
    if (d >= kTwo63) {
        return std::weak_ordering::less;
    }
    if (d < -kTwo63) {
        return std::weak_ordering::greater;
    }
    // d is in [-2^63, 2^63), so its integral part fits in int64 exactly.
    const double whole = std::trunc(d);
    const auto wholeInt = static_cast<std::int64_t>(whole);
    // 9007199254740993 against 9007199254740992.0 differs by 1 here; converted to double, the
    // integer would tie.
    if (i != wholeInt) {
        return i < wholeInt ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    // trunc rounds toward zero, so the rest has the sign of d: -3 against -3.5 leaves -0.5, and
    // the integer is greater.
    const double fraction = d - whole;
    if (fraction > 0) {
        return std::weak_ordering::less;
    }
    if (fraction < 0) {
        return std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
}

std::weak_ordering compareNumbers(const Value& a, const Value& b) {
    const std::int64_t* ia = a.asInteger();
    const std::int64_t* ib = b.asInteger();
    if (ia && ib) {
        return *ia <=> *ib;
    }
    if (ia) {
        return compareIntegerDouble(*ia, *b.asDouble());
    }
    if (ib) {
        // The helper takes the integer first and so answers for b against a; 0 <=> turns that
        // round.
        return 0 <=> compareIntegerDouble(*ib, *a.asDouble());
    }
    return compareDoubles(*a.asDouble(), *b.asDouble());
}

std::weak_ordering compareArrays(const Array& a, const Array& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare(a[i], b[i]); c != 0) {
            return c;
        }
    }
    // No element differed, so the shorter array comes first: [1, 2], then [1, 2, 0], then [1, 3].
    return a.size() <=> b.size();
}

std::weak_ordering compareMaps(const Map& a, const Map& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        // Name before value at each position: {a: 9} comes before {b: 1}.
        if (auto c = compareBytes(ia->first, ib->first); c != 0) {
            return c;
        }
        if (auto c = compare(ia->second, ib->second); c != 0) {
            return c;
        }
    }
    return a.size() <=> b.size();
}

std::unique_ptr<Value[]> copyValues(const Value* values, std::size_t count) {
    if (count == 0) {
        return nullptr;
    }
    auto out = std::make_unique<Value[]>(count);
    std::copy(values, values + count, out.get());
    return out;
}

// Lists of names larger than this are not kept for sharing: an odd document must not pin much.
constexpr std::size_t kMaxSharedNameBytes = 2048;
constexpr std::size_t kRecentShapes = 8;

// A ring: next counts up, and its remainder by kRecentShapes picks the slot filled longest ago.
// Finding a list again does not renew its place.
struct RecentShapes {
    std::array<std::shared_ptr<const Map::Names>, kRecentShapes> shapes;
    std::size_t next = 0;
};

RecentShapes& recentShapes() {
    // One store per thread, so no lock is needed to search or fill it.
    thread_local RecentShapes recent;
    return recent;
}

// A recent list equal to the `count` names that nameAt(i) gives, or null.
template <typename NameAt>
std::shared_ptr<const Map::Names> recentShape(std::size_t count, const NameAt& nameAt) {
    for (const auto& shape : recentShapes().shapes) {
        if (!shape || shape->size() != count) {
            continue;
        }
        std::size_t i = 0;
        while (i < count && (*shape)[i] == nameAt(i)) {
            ++i;
        }
        if (i == count) {
            return shape;
        }
    }
    return nullptr;
}

// A new list of names, kept for sharing when it is small.
std::shared_ptr<const Map::Names> newShape(Map::Names names) {
    std::size_t bytes = 0;
    for (const std::string& n : names) {
        bytes += n.size();
    }
    auto shape = std::make_shared<const Map::Names>(std::move(names));
    if (bytes <= kMaxSharedNameBytes) {
        RecentShapes& recent = recentShapes();
        // Overwriting a slot drops only the store's reference; maps that use the old list keep it
        // alive.
        recent.shapes[recent.next++ % kRecentShapes] = shape;
    }
    return shape;
}

std::shared_ptr<const Map::Names> shapeOf(Map::Names names) {
    if (auto shape =
            recentShape(names.size(), [&](std::size_t i) -> const std::string& { return names[i]; })) {
        return shape;
    }
    return newShape(std::move(names));
}

} // namespace

std::weak_ordering compareBytes(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    // The data() of an empty view may be null, which memcmp must not be given.
    if (n > 0) {
        // memcmp compares as unsigned char, so UTF-8 sorts by code point.
        if (int c = std::memcmp(a.data(), b.data(), n); c != 0) {
            return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
        }
    }
    return a.size() <=> b.size();
}

std::weak_ordering compare(const Value& a, const Value& b) {
    if (a.type() != b.type()) {
        const int ra = rank(a.type());
        const int rb = rank(b.type());
        if (ra != rb) {
            return ra <=> rb;
        }
    }
    switch (a.type()) {
    case ValueType::Null:
        return std::weak_ordering::equivalent;
    case ValueType::PendingTimestamp:
        return a.asPendingTimestamp()->order <=> b.asPendingTimestamp()->order;
    case ValueType::Boolean:
        return *a.asBool() <=> *b.asBool();
    case ValueType::Integer:
    case ValueType::Double:
        return compareNumbers(a, b);
    case ValueType::Timestamp: {
        const Timestamp& ta = *a.asTimestamp();
        const Timestamp& tb = *b.asTimestamp();
        if (ta.seconds != tb.seconds) {
            return ta.seconds <=> tb.seconds;
        }
        return ta.nanos <=> tb.nanos;
    }
    case ValueType::String:
        return compareBytes(*a.asString(), *b.asString());
    case ValueType::Array:
        return compareArrays(*a.asArray(), *b.asArray());
    case ValueType::Map:
        return compareMaps(*a.asMap(), *b.asMap());
    }
    return std::weak_ordering::equivalent;
}

int Value::depth() const {
    // Each container adds 1, even an empty one: 5 has depth 0, [] has 1 and [[5]] has 2.
    int deepest = 0;
    if (const Array* a = asArray()) {
        for (const Value& v : *a) {
            deepest = std::max(deepest, v.depth());
        }
        return 1 + deepest;
    }
    if (const Map* m = asMap()) {
        for (const auto& [name, v] : *m) {
            deepest = std::max(deepest, v.depth());
        }
        return 1 + deepest;
    }
    return 0;
}

Map::Map(std::initializer_list<std::pair<std::string, Value>> entries) {
    MapBuilder builder;
    builder.reserve(entries.size());
    for (const auto& [name, value] : entries) {
        builder.add(name, value);
    }
    *this = builder.build();
}

// Values are copied but the name list is shared, which works because set and erase replace a list
// and do not edit it.
Map::Map(const Map& other) : _names(other._names), _values(copyValues(other._values.get(), other.size())) {}

Map& Map::operator=(const Map& other) {
    if (this != &other) {
        _values = copyValues(other._values.get(), other.size());
        _names = other._names;
    }
    return *this;
}

Map::~Map() = default;

std::size_t Map::lowerBound(std::string_view name) const {
    if (!_names) {
        return 0;
    }
    // Must use the same byte order that build sorts by, or the search misses names that are
    // present.
    auto it =
        std::lower_bound(_names->begin(), _names->end(), name,
                         [](const std::string& n, std::string_view v) { return compareBytes(n, v) < 0; });
    return static_cast<std::size_t>(it - _names->begin());
}

const Value* Map::find(std::string_view name) const {
    const std::size_t i = lowerBound(name);
    // lowerBound gives the place where the name belongs, which may be the end or hold a larger
    // name.
    if (i < size() && (*_names)[i] == name) {
        return &_values[i];
    }
    return nullptr;
}

void Map::set(std::string name, Value value) {
    const std::size_t i = lowerBound(name);
    const std::size_t n = size();
    if (i < n && (*_names)[i] == name) {
        _values[i] = std::move(value);
        return;
    }
    // A new name rebuilds both parts, so adding many one by one costs far more than one
    // MapBuilder.
    Names names;
    names.reserve(n + 1);
    auto values = std::make_unique<Value[]>(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
        if (k == i) {
            names.push_back(std::move(name));
        }
        names.push_back((*_names)[k]);
        // Leaves slot i free: adding b to {a, c} gives i = 1, so a stays at 0 and c moves from 1
        // to 2.
        values[k < i ? k : k + 1] = std::move(_values[k]);
    }
    // A name that sorts last, or the first of an empty map, is not reached inside the loop.
    if (i == n) {
        names.push_back(std::move(name));
    }
    values[i] = std::move(value);
    _names = shapeOf(std::move(names));
    _values = std::move(values);
}

bool Map::erase(std::string_view name) {
    const std::size_t i = lowerBound(name);
    const std::size_t n = size();
    if (i >= n || (*_names)[i] != name) {
        return false;
    }
    // An empty map has no list. operator== relies on this, as it dereferences both lists whenever
    // the pointers differ.
    if (n == 1) {
        _names.reset();
        _values.reset();
        return true;
    }
    Names names;
    names.reserve(n - 1);
    auto values = std::make_unique<Value[]>(n - 1);
    for (std::size_t k = 0, out = 0; k < n; ++k) {
        if (k != i) {
            names.push_back((*_names)[k]);
            values[out++] = std::move(_values[k]);
        }
    }
    _names = shapeOf(std::move(names));
    _values = std::move(values);
    return true;
}

bool operator==(const Map& a, const Map& b) {
    if (a.size() != b.size()) {
        return false;
    }
    if (a._names != b._names && *a._names != *b._names) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // By compare, so 1 equals 1.0 and NaN equals NaN.
        if (compare(a._values[i], b._values[i]) != 0) {
            return false;
        }
    }
    return true;
}

Map MapBuilder::build() {
    std::vector<std::pair<std::string, Value>>& entries = _entries;
    const auto less = [](const auto& a, const auto& b) { return compareBytes(a.first, b.first) < 0; };
    if (!std::is_sorted(entries.begin(), entries.end(), less)) {
        // Stable, so that equal names stay in the order given and the later one wins below.
        std::stable_sort(entries.begin(), entries.end(), less);
    }
    // Of equal names (adjacent now, in the order given) the last is kept.
    std::size_t kept = 0;
    // Packs in place: a=1, a=2, b=3 puts 2 into slot 0, then moves b from slot 2 to slot 1, and
    // kept ends at 2.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (kept > 0 && entries[kept - 1].first == entries[i].first) {
            entries[kept - 1].second = std::move(entries[i].second);
        } else {
            if (kept != i) {
                entries[kept] = std::move(entries[i]);
            }
            ++kept;
        }
    }
    Map map;
    if (kept > 0) {
        map._values = std::make_unique<Value[]>(kept);
        for (std::size_t i = 0; i < kept; ++i) {
            map._values[i] = std::move(entries[i].second);
        }
        // Compares the names while they are still in entries; they are moved out only when no list
        // fits.
        map._names = recentShape(kept, [&](std::size_t i) -> const std::string& { return entries[i].first; });
        if (!map._names) {
            Map::Names names;
            names.reserve(kept);
            for (std::size_t i = 0; i < kept; ++i) {
                names.push_back(std::move(entries[i].first));
            }
            map._names = newShape(std::move(names)); // not among the recent ones: looked for above
        }
    }
    // The buffer stays for the next map built here.
    entries.clear();
    return map;
}

} // namespace lunvik::core
