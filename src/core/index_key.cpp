#include "core/index_key.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lunvik::core {
namespace {

// The type ranks of the value order, from 1: the end of an array or a map is 0 and sorts first.
enum Tag : char {
    kEnd = 0,
    kNull = 1,
    kBoolean = 2,
    kNumber = 3,
    kTimestamp = 4,
    kPending = 5,
    kString = 6,
    kArray = 7,
    kMap = 8,
};
constexpr char kEntry = 1; // before each name of a map

void appendBigEndian(std::uint64_t bits, int bytes, std::string& out) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
}

// Signed to unsigned with the order kept.
std::uint64_t offset(std::int64_t v) {
    return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}

// NaN first (all zeros, below the key of minus infinity), and 0 == -0.
std::uint64_t orderedBits(double d) {
    if (std::isnan(d)) {
        return 0;
    }
    if (d == 0) {
        d = 0;
    }
    const auto bits = std::bit_cast<std::uint64_t>(d);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// A number as the nearest double, then what the exact value lies above or below it: rounding to
// nearest keeps the order, so keys differ in the first part unless the doubles are equal.
void appendNumber(const Value& value, std::string& out) {
    if (const double* d = value.asDouble()) {
        appendBigEndian(orderedBits(*d), 8, out);
        appendBigEndian(offset(0), 8, out);
        return;
    }
    const std::int64_t i = *value.asInteger();
    const auto nearest = static_cast<double>(i);
    // nearest lies in [-2^63, 2^63] and at most 512 from i; only 2^63 itself is past int64.
    constexpr double kTwo63 = 9223372036854775808.0;
    const std::int64_t rest = nearest >= kTwo63 ? i - std::numeric_limits<std::int64_t>::max() - 1
                                                : i - static_cast<std::int64_t>(nearest);
    appendBigEndian(orderedBits(nearest), 8, out);
    appendBigEndian(offset(rest), 8, out);
}

// Zero bytes doubled with 0xff after them, and 0 0 at the end: below every longer string.
void appendText(std::string_view text, std::string& out) {
    for (const char c : text) {
        out.push_back(c);
        if (c == 0) {
            out.push_back(static_cast<char>(0xff));
        }
    }
    out.push_back(0);
    out.push_back(0);
}

} // namespace

void appendIndexKey(const Value& value, std::string& out) {
    switch (value.type()) {
    case ValueType::Null:
        out.push_back(kNull);
        return;
    case ValueType::Boolean:
        out.push_back(kBoolean);
        out.push_back(*value.asBool() ? 1 : 0);
        return;
    case ValueType::Integer:
    case ValueType::Double:
        out.push_back(kNumber);
        appendNumber(value, out);
        return;
    case ValueType::Timestamp: {
        const Timestamp& t = *value.asTimestamp();
        out.push_back(kTimestamp);
        appendBigEndian(offset(t.seconds), 8, out);
        appendBigEndian(static_cast<std::uint32_t>(t.nanos), 4, out);
        return;
    }
    case ValueType::PendingTimestamp:
        out.push_back(kPending);
        return;
    case ValueType::String:
        out.push_back(kString);
        appendText(*value.asString(), out);
        return;
    case ValueType::Array:
        out.push_back(kArray);
        for (const Value& element : *value.asArray()) {
            appendIndexKey(element, out);
        }
        out.push_back(kEnd);
        return;
    case ValueType::Map:
        out.push_back(kMap);
        for (const auto& [name, element] : *value.asMap()) {
            out.push_back(kEntry);
            appendText(name, out);
            appendIndexKey(element, out);
        }
        out.push_back(kEnd);
        return;
    }
}

std::string indexKey(const Value& value) {
    std::string out;
    appendIndexKey(value, out);
    return out;
}

} // namespace lunvik::core
