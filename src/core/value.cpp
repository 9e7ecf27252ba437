#include "core/value.h"

#include <algorithm>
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
    if (d >= kTwo63) {
        return std::weak_ordering::less;
    }
    if (d < -kTwo63) {
        return std::weak_ordering::greater;
    }
    // d is in [-2^63, 2^63), so its integral part fits in int64 exactly.
    const double whole = std::trunc(d);
    const auto wholeInt = static_cast<std::int64_t>(whole);
    if (i != wholeInt) {
        return i < wholeInt ? std::weak_ordering::less : std::weak_ordering::greater;
    }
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
    return a.size() <=> b.size();
}

std::weak_ordering compareMaps(const Map& a, const Map& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (auto c = compareBytes(ia->first, ib->first); c != 0) {
            return c;
        }
        if (auto c = compare(ia->second, ib->second); c != 0) {
            return c;
        }
    }
    return a.size() <=> b.size();
}

bool nameLess(const Map::Entry& entry, std::string_view name) {
    return compareBytes(entry.first, name) < 0;
}

} // namespace

std::weak_ordering compareBytes(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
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
    case ValueType::PendingTimestamp:
        return std::weak_ordering::equivalent;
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

Map::Map(std::initializer_list<Entry> entries) {
    _entries.reserve(entries.size());
    for (const Entry& e : entries) {
        set(e.first, e.second);
    }
}

const Value* Map::find(std::string_view name) const {
    auto it = std::lower_bound(_entries.begin(), _entries.end(), name, nameLess);
    if (it != _entries.end() && it->first == name) {
        return &it->second;
    }
    return nullptr;
}

void Map::set(std::string name, Value value) {
    // Decoders hand names in order most of the time: appending is the fast path.
    if (_entries.empty() || compareBytes(_entries.back().first, name) < 0) {
        _entries.emplace_back(std::move(name), std::move(value));
        return;
    }
    auto it = std::lower_bound(_entries.begin(), _entries.end(), name, nameLess);
    if (it != _entries.end() && it->first == name) {
        it->second = std::move(value);
        return;
    }
    _entries.emplace(it, std::move(name), std::move(value));
}

bool Map::erase(std::string_view name) {
    auto it = std::lower_bound(_entries.begin(), _entries.end(), name, nameLess);
    if (it != _entries.end() && it->first == name) {
        _entries.erase(it);
        return true;
    }
    return false;
}

bool operator==(const Map& a, const Map& b) {
    if (a.size() != b.size()) {
        return false;
    }
    return compareMaps(a, b) == 0;
}

} // namespace lunvik::core
