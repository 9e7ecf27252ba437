// Document values and their one total order across types.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lunvik::core {

// Seconds and nanoseconds since 1970-01-01 00:00 UTC; nanos in [0, 1e9).
struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    auto operator<=>(const Timestamp&) const = default;
};

// A server timestamp that the server has not set yet (only in a client's local view). Reads as null;
// sorts after every real timestamp, so a just-sent message is the newest.
struct PendingTimestamp {
    auto operator<=>(const PendingTimestamp&) const = default;
};

class Value;
using Array = std::vector<Value>;
// Fields sorted by name (plain byte order), names unique.
class Map;

enum class ValueType { Null, Boolean, Integer, Double, Timestamp, PendingTimestamp, String, Array, Map };

class Map {
public:
    using Entry = std::pair<std::string, Value>;
    Map() = default;
    Map(std::initializer_list<Entry> entries);

    [[nodiscard]] const Value* find(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Inserts or replaces.
    void set(std::string name, Value value);
    bool erase(std::string_view name);
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const;
    [[nodiscard]] std::vector<Entry>::const_iterator begin() const;
    [[nodiscard]] std::vector<Entry>::const_iterator end() const;

    friend bool operator==(const Map& a, const Map& b);

private:
    std::vector<Entry> _entries;
};

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, Timestamp, PendingTimestamp,
                                 std::string, Array, Map>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : _v(b) {}
    Value(int i) : _v(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : _v(i) {}
    Value(double d) : _v(d) {}
    Value(Timestamp t) : _v(t) {}
    Value(PendingTimestamp p) : _v(p) {}
    Value(std::string s) : _v(std::move(s)) {}
    Value(std::string_view s) : _v(std::string(s)) {}
    Value(const char* s) : _v(std::string(s)) {}
    Value(Array a) : _v(std::move(a)) {}
    Value(Map m) : _v(std::move(m)) {}

    [[nodiscard]] ValueType type() const { return static_cast<ValueType>(_v.index()); }
    [[nodiscard]] bool isNull() const { return type() == ValueType::Null; }
    [[nodiscard]] bool isString() const { return type() == ValueType::String; }
    [[nodiscard]] bool isArray() const { return type() == ValueType::Array; }
    [[nodiscard]] bool isMap() const { return type() == ValueType::Map; }
    [[nodiscard]] bool isNumber() const {
        return type() == ValueType::Integer || type() == ValueType::Double;
    }

    // Accessors: nullptr when the value holds another type.
    [[nodiscard]] const bool* asBool() const { return std::get_if<bool>(&_v); }
    [[nodiscard]] const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&_v); }
    [[nodiscard]] const double* asDouble() const { return std::get_if<double>(&_v); }
    [[nodiscard]] const Timestamp* asTimestamp() const { return std::get_if<Timestamp>(&_v); }
    [[nodiscard]] const std::string* asString() const { return std::get_if<std::string>(&_v); }
    [[nodiscard]] const Array* asArray() const { return std::get_if<Array>(&_v); }
    [[nodiscard]] const Map* asMap() const { return std::get_if<Map>(&_v); }

    [[nodiscard]] const Storage& storage() const { return _v; }

    // Depth of nesting: 0 for a scalar, 1 + deepest element for arrays and maps.
    [[nodiscard]] int depth() const;

    // Total order across types: null < booleans < numbers (integers and doubles compared by value,
    // NaN first) < timestamps < pending timestamps < strings (byte order) < arrays (element by element)
    // < maps (entry by entry, names then values). Equal means equal in this order (1 == 1.0).
    friend std::weak_ordering compare(const Value& a, const Value& b);
    friend bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
    friend std::weak_ordering operator<=>(const Value& a, const Value& b) { return compare(a, b); }

private:
    Storage _v;
};

std::weak_ordering compare(const Value& a, const Value& b);
// Plain byte order, the order of document ids and strings.
std::weak_ordering compareBytes(std::string_view a, std::string_view b);

inline std::size_t Map::size() const {
    return _entries.size();
}
inline bool Map::empty() const {
    return _entries.empty();
}
inline std::vector<Map::Entry>::const_iterator Map::begin() const {
    return _entries.begin();
}
inline std::vector<Map::Entry>::const_iterator Map::end() const {
    return _entries.end();
}

// Immutable document data, shared between results without copying.
using MapPtr = std::shared_ptr<const Map>;

} // namespace lunvik::core
