// Document values and their one total order across types.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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
// sorts after every real timestamp, so a just-sent message is the newest; among themselves by the
// order their writes were made in, as the server will set them.
struct PendingTimestamp {
    std::uint64_t order = 0;
    auto operator<=>(const PendingTimestamp&) const = default;
};

class Value;
using Array = std::vector<Value>;
class Map;

enum class ValueType { Null, Boolean, Integer, Double, Timestamp, PendingTimestamp, String, Array, Map };

// Fields sorted by name (plain byte order), names unique. The names live in a shared, immutable list,
// so the many documents of one shape (every message of a room) keep one copy of them; each map owns
// only its values.
class Map {
public:
    using Names = std::vector<std::string>;
    // One field as iteration shows it.
    struct Entry {
        const std::string& first;
        const Value& second;
    };
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = Entry;
        struct pointer {
            Entry entry;
            const Entry* operator->() const { return &entry; }
        };

        const_iterator() = default;
        Entry operator*() const;
        pointer operator->() const { return pointer{**this}; }
        const_iterator& operator++() {
            ++_index;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++_index;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a._index == b._index;
        }

    private:
        friend class Map;
        const_iterator(const Map* map, std::size_t index) : _map(map), _index(index) {}
        const Map* _map = nullptr;
        std::size_t _index = 0;
    };

    Map() = default;
    Map(std::initializer_list<std::pair<std::string, Value>> entries);
    Map(const Map& other);
    Map(Map&& other) noexcept = default;
    Map& operator=(const Map& other);
    Map& operator=(Map&& other) noexcept = default;
    ~Map();

    [[nodiscard]] const Value* find(std::string_view name) const;
    // The value itself, to move it out (the names stay as they are).
    [[nodiscard]] Value* findMutable(std::string_view name) { return const_cast<Value*>(find(name)); }
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Inserts or replaces. Adding a name copies the others: build many fields with MapBuilder.
    void set(std::string name, Value value);
    bool erase(std::string_view name);
    [[nodiscard]] std::size_t size() const { return _names ? _names->size() : 0; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] const_iterator begin() const { return {this, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, size()}; }

    friend bool operator==(const Map& a, const Map& b);

private:
    friend class MapBuilder;
    [[nodiscard]] std::size_t lowerBound(std::string_view name) const;

    std::shared_ptr<const Names> _names; // null when empty
    std::unique_ptr<Value[]> _values;    // one per name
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
    [[nodiscard]] const PendingTimestamp* asPendingTimestamp() const {
        return std::get_if<PendingTimestamp>(&_v);
    }
    [[nodiscard]] const std::string* asString() const { return std::get_if<std::string>(&_v); }
    [[nodiscard]] const Array* asArray() const { return std::get_if<Array>(&_v); }
    [[nodiscard]] const Map* asMap() const { return std::get_if<Map>(&_v); }

    [[nodiscard]] const Storage& storage() const { return _v; }
    // The map this value holds, moved out; the value must hold a map.
    [[nodiscard]] Map takeMap() && { return std::get<Map>(std::move(_v)); }
    [[nodiscard]] Array takeArray() && { return std::get<Array>(std::move(_v)); }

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

inline Map::Entry Map::const_iterator::operator*() const {
    return Entry{(*_map->_names)[_index], _map->_values[_index]};
}

// Collects fields in any order and makes a Map of them; of a name given twice, the later value wins.
// Maps of the names seen lately on this thread share one list of them.
class MapBuilder {
public:
    void reserve(std::size_t count) { _entries.reserve(count); }
    void add(std::string name, Value value) { _entries.emplace_back(std::move(name), std::move(value)); }
    [[nodiscard]] std::size_t size() const { return _entries.size(); }
    void clear() { _entries.clear(); }
    // Leaves the builder empty.
    [[nodiscard]] Map build();

private:
    std::vector<std::pair<std::string, Value>> _entries;
};

// Immutable document data, shared between results without copying.
using MapPtr = std::shared_ptr<const Map>;

} // namespace lunvik::core
