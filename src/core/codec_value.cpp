/*
 * Converts Values to JSON and back, in three strands that must agree on one format. The encode
 * functions build a JSON tree, the write functions append the same JSON as text, and decodeAt()
 * reads a tree back into Values. What plain JSON has no form for travels as an object with a
 * single "$" name: "$ts", "$double" or "$map". Both directions recurse through arrays and maps,
 * and decoding counts the depth as it goes. The field functions pick checked members out of a
 * frame that parseFrame() has parsed. Bad input ends in an exception, so no partly decoded value
 * is returned.
 */
#include "core/codec_detail.h"
#include "core/error.h"
#include "core/value_tree.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace lunvik::core::codec {
namespace detail {

// Being noreturn, it lets functions such as decodeAt() and intField() end in a call to it without
// a return value.
[[noreturn]] void bad(const std::string& message) {
    fail("invalid-argument", message);
}

// The empty test comes first because front() on an empty view is undefined; an empty name counts
// as an ordinary one.
bool startsWithDollar(std::string_view key) {
    return !key.empty() && key.front() == '$';
}

json::value encodeValueAt(const Value& value);

json::object encodeEntries(const Map& map) {
    json::object out;
    out.reserve(map.size());
    for (const auto& [name, v] : map) {
        out.emplace(name, encodeValueAt(v));
    }
    return out;
}

// A map with a "$" name goes inside a "$map" object, or decodeAt() would take it for a special
// value or refuse it. For example {"$ts": 1} becomes {"$map": {"$ts": 1}}. One such name is enough
// to wrap the whole map; nested maps decide for themselves through encodeValueAt().
json::value encodeMapValue(const Map& map) {
    bool needsWrap = false;
    for (const auto& entry : map) {
        if (startsWithDollar(entry.first)) {
            needsWrap = true;
            break;
        }
    }
    json::object inner = encodeEntries(map);
    if (!needsWrap) {
        return inner;
    }
    json::object wrapped;
    wrapped.emplace("$map", std::move(inner));
    return wrapped;
}

// Seconds 5 and nanos 7 become {"$ts": [5, 7]}, the two-integer array that decodeTimestamp()
// expects in this order.
json::value encodeTimestamp(const Timestamp& t) {
    json::object o;
    o.emplace("$ts", json::array{t.seconds, t.nanos});
    return o;
}

json::value encodeValueAt(const Value& value) {
    switch (value.type()) {
    case ValueType::Null:
        return nullptr;
    case ValueType::Boolean:
        return *value.asBool();
    case ValueType::Integer:
        return *value.asInteger();
    case ValueType::Double: {
        double d = *value.asDouble();
        // JSON numbers cannot express NaN or the infinities, so these go out as a "$double" object
        // holding a name.
        if (std::isfinite(d)) {
            return d;
        }
        json::object o;
        o.emplace("$double", std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity"));
        return o;
    }
    case ValueType::Timestamp:
        return encodeTimestamp(*value.asTimestamp());
    case ValueType::PendingTimestamp:
        // fail() throws, so control does not run on into the String case.
        fail("internal", "a pending server timestamp cannot be sent");
    case ValueType::String:
        return json::string(*value.asString());
    case ValueType::Array: {
        json::array a;
        a.reserve(value.asArray()->size());
        for (const Value& e : *value.asArray()) {
            a.push_back(encodeValueAt(e));
        }
        return a;
    }
    case ValueType::Map:
        return encodeMapValue(*value.asMap());
    }
    fail("internal", "unknown value type");
}

// ---- values written straight to text ----
// Large results (a snapshot of a long room, stored documents) are written without building a JSON
// tree first; the text is the same JSON that encodeValueAt() gives, field for field.

namespace {

// Whether none of eight bytes needs an escape (a control character, '"' or '\\'): a long text is
// scanned a word at a time, since documents of a megabyte are written on the engine's thread.
bool plainWord(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t found =
        ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
    return (found & kHighs) == 0;
}

} // namespace

// Plain bytes are not copied one by one: they collect in the stretch from `run` to `i`, which is
// appended whole when an escape or the end is reached. Bytes of 0x80 and up pass through
// unchanged, so the output is valid UTF-8 only if `s` is.
void writeString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t run = 0; // start of the pending stretch that needs no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skips whole plain words. It stops at a word holding an escape, or when fewer than eight
        // bytes remain, and the byte test below then handles one byte before words are tried again
        // from the next position.
        for (std::uint64_t word = 0; i + sizeof word <= s.size(); i += sizeof word) {
            // memcpy reads the word at any alignment; byte order does not matter, since
            // plainWord() only asks whether some byte matches.
            std::memcpy(&word, s.data() + i, sizeof word);
            if (!plainWord(word)) {
                break;
            }
        }
        // The word loop can land exactly on the end, as with a plain text of eight bytes, and s[i]
        // would then read past the view.
        if (i == s.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Flushes the plain stretch before the escape, then starts the next one after the escaped
        // byte.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void writeDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += std::isnan(d) ? "{\"$double\":\"NaN\"}"
                             : (d > 0 ? "{\"$double\":\"Infinity\"}" : "{\"$double\":\"-Infinity\"}");
        return;
    }
    // The shortest text that reads back as the same double; one that looks like an integer gets a
    // fraction, so that it is read back as a double.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    // 1.0 prints as "1" and becomes "1.0", and -0.0 becomes "-0.0"; "1e+30" has an exponent and
    // already reads back as a double.
    if (text.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

void writeValue(std::string& out, const Value& value);

// The wrapping rule repeats the one in encodeMapValue(), and the two must change together or the
// text and the tree would differ. A map with the name "$a" and the value 1 gives
// {"$map":{"$a":1}}, hence the second closing brace at the end.
void writeMap(std::string& out, const Map& map) {
    bool wrap = false;
    for (const auto& entry : map) {
        if (startsWithDollar(entry.first)) {
            wrap = true;
            break;
        }
    }
    if (wrap) {
        out += "{\"$map\":";
    }
    out += '{';
    bool first = true;
    for (const auto& [name, v] : map) {
        if (!first) {
            out += ',';
        }
        first = false;
        writeString(out, name);
        out += ':';
        writeValue(out, v);
    }
    out += '}';
    if (wrap) {
        out += '}';
    }
}

void writeValue(std::string& out, const Value& value) {
    switch (value.type()) {
    case ValueType::Null:
        out += "null";
        return;
    case ValueType::Boolean:
        out += *value.asBool() ? "true" : "false";
        return;
    case ValueType::Integer:
        writeNumber(out, *value.asInteger());
        return;
    case ValueType::Double:
        writeDouble(out, *value.asDouble());
        return;
    case ValueType::Timestamp:
        out += "{\"$ts\":[";
        writeNumber(out, value.asTimestamp()->seconds);
        out += ',';
        writeNumber(out, value.asTimestamp()->nanos);
        out += "]}";
        return;
    case ValueType::PendingTimestamp:
        fail("internal", "a pending server timestamp cannot be sent");
    case ValueType::String:
        writeString(out, *value.asString());
        return;
    case ValueType::Array: {
        out += '[';
        bool first = true;
        for (const Value& e : *value.asArray()) {
            if (!first) {
                out += ',';
            }
            first = false;
            writeValue(out, e);
        }
        out += ']';
        return;
    }
    case ValueType::Map:
        writeMap(out, *value.asMap());
        return;
    }
    fail("internal", "unknown value type");
}

// `written` may be null. Otherwise it holds finished JSON text keyed by the address of a map, so
// documents sharing one map object reuse its text, while an equal map at another address is
// written anew. The text is appended as it stands and must therefore be a complete JSON object.
void writeDocument(std::string& out, const Document& d, const WrittenMaps* written) {
    out += "{\"id\":";
    writeString(out, d.id);
    out += ",\"data\":";
    const auto text = d.data && written ? written->find(d.data.get()) : WrittenMaps::const_iterator{};
    // Both pointers are tested again because `text` is a default iterator when either is null, and
    // comparing that with end() is undefined.
    if (d.data && written && text != written->end()) {
        out += text->second;
    } else if (d.data) {
        writeMap(out, *d.data);
    } else {
        // A document without data still gets a "data" object, so a null pointer and an empty map
        // look the same to the reader.
        out += "{}";
    }
    out += ",\"seq\":";
    writeNumber(out, d.seq);
    out += '}';
}

Timestamp decodeTimestamp(const json::value& v) {
    const json::array* a = v.if_array();
    // Only signed integers pass, so 5.0 is refused although its value is whole.
    if (!a || a->size() != 2 || !(*a)[0].is_int64() || !(*a)[1].is_int64()) {
        bad("a timestamp is {\"$ts\": [seconds, nanos]}");
    }
    std::int64_t nanos = (*a)[1].as_int64();
    // Checked before the cast below: the upper limit fits in 32 bits, so the narrowing cannot
    // change the value. Seconds may be negative.
    if (nanos < 0 || nanos > 999'999'999) {
        bad("timestamp nanos must be in 0..999999999");
    }
    return Timestamp{(*a)[0].as_int64(), static_cast<std::int32_t>(nanos)};
}

Value decodeAt(const json::value& v, int depth);

// `depth` is that of the map itself, and its values are decoded one level deeper. Names are not
// checked for "$" here, which is what lets the content of "$map" carry them.
Map decodeEntries(const json::object& o, int depth) {
    MapBuilder m;
    m.reserve(o.size());
    for (const auto& kv : o) {
        m.add(std::string(kv.key()), decodeAt(kv.value(), depth + 1));
    }
    return m.build();
}

// The outermost value has depth 0. In [[1]] the inner array is at 1 and the number at 2, so
// scalars count as a level too. Testing on entry bounds the recursion, and with it the stack that
// a hostile nesting could use.
Value decodeAt(const json::value& v, int depth) {
    if (depth > kMaxDepth) {
        bad("value nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    switch (v.kind()) {
    case json::kind::null:
        return Value();
    case json::kind::bool_:
        return Value(v.get_bool());
    case json::kind::int64:
        return Value(v.get_int64());
    case json::kind::uint64: {
        // Without this test 9223372036854775808 would wrap to the lowest negative integer in the
        // cast.
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            bad("integer out of the 64-bit signed range");
        }
        return Value(static_cast<std::int64_t>(v.get_uint64()));
    }
    case json::kind::double_:
        return Value(v.get_double());
    case json::kind::string:
        return Value(std::string(v.get_string()));
    case json::kind::array: {
        Array a;
        a.reserve(v.get_array().size());
        for (const auto& e : v.get_array()) {
            a.push_back(decodeAt(e, depth + 1));
        }
        return Value(std::move(a));
    }
    case json::kind::object: {
        const json::object& o = v.get_object();
        // Only an object with exactly one "$" name is a special value; with more fields it falls
        // to the check further down.
        if (o.size() == 1 && startsWithDollar(o.begin()->key())) {
            std::string_view key = o.begin()->key();
            const json::value& inner = o.begin()->value();
            if (key == "$ts") {
                return Value(decodeTimestamp(inner));
            }
            if (key == "$map") {
                if (!inner.is_object()) {
                    bad("\"$map\" must hold an object");
                }
                // Passes `depth` on unchanged, so the "$map" wrapper does not count as a level of
                // nesting.
                return Value(decodeEntries(inner.get_object(), depth));
            }
            if (key == "$double") {
                const json::string* s = inner.if_string();
                if (s && *s == "NaN") {
                    return Value(std::numeric_limits<double>::quiet_NaN());
                }
                if (s && *s == "Infinity") {
                    return Value(std::numeric_limits<double>::infinity());
                }
                if (s && *s == "-Infinity") {
                    return Value(-std::numeric_limits<double>::infinity());
                }
                // Reached for other strings and for values that are not strings, such as
                // {"$double": 1.5}.
                bad("\"$double\" must be \"NaN\", \"Infinity\" or \"-Infinity\"");
            }
            bad("unknown special value \"" + std::string(key) + "\"");
        }
        // Catches objects of several fields, such as {"$ts": [1, 2], "a": 1}, that would otherwise
        // be ambiguous with the special forms.
        for (const auto& kv : o) {
            if (startsWithDollar(kv.key())) {
                bad("field names beginning with \"$\" must be wrapped in \"$map\"");
            }
        }
        return Value(decodeEntries(o, depth));
    }
    }
    bad("unsupported JSON value");
}

// ---- frame field access ----

const json::value& field(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    if (!v) {
        bad("missing field \"" + std::string(name) + "\"");
    }
    return *v;
}

std::string stringField(const json::object& o, std::string_view name) {
    const json::value& v = field(o, name);
    if (!v.is_string()) {
        bad("field \"" + std::string(name) + "\" must be a string");
    }
    return std::string(v.get_string());
}

// Accepts both integer kinds of the tree, as long as the value fits in a signed 64-bit integer;
// 3.0 is a double and is refused.
std::int64_t intField(const json::object& o, std::string_view name) {
    const json::value& v = field(o, name);
    if (v.is_int64()) {
        return v.get_int64();
    }
    if (v.is_uint64() &&
        v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.get_uint64());
    }
    bad("field \"" + std::string(name) + "\" must be an integer");
}

// Goes through intField(), so the largest value accepted is that of a signed 64-bit integer, not
// of an unsigned one.
std::uint64_t uintField(const json::object& o, std::string_view name) {
    std::int64_t v = intField(o, name);
    if (v < 0) {
        bad("field \"" + std::string(name) + "\" must not be negative");
    }
    return static_cast<std::uint64_t>(v);
}

const json::object& objectField(const json::object& o, std::string_view name) {
    const json::value& v = field(o, name);
    if (!v.is_object()) {
        bad("field \"" + std::string(name) + "\" must be an object");
    }
    return v.get_object();
}

const json::array& arrayField(const json::object& o, std::string_view name) {
    const json::value& v = field(o, name);
    if (!v.is_array()) {
        bad("field \"" + std::string(name) + "\" must be an array");
    }
    return v.get_array();
}

// Takes the value itself, not the object; `name` only serves the message.
std::optional<std::string> nullableString(const json::value& v, std::string_view name) {
    if (v.is_null()) {
        return std::nullopt;
    }
    if (!v.is_string()) {
        bad("field \"" + std::string(name) + "\" must be a string or null");
    }
    return std::string(v.get_string());
}

json::value nullableJson(const std::optional<std::string>& s) {
    if (!s) {
        return nullptr;
    }
    return json::string(*s);
}

// The parsed tree lives only while a frame is decoded, so it takes its memory from `arena` (freed at
// once, in one piece, when decoding ends: large snapshots leave no fragmented heap behind).
json::value parseFrame(std::string_view frame, json::monotonic_resource& arena) {
    json::error_code ec;
    // Deeper than any valid frame, so that an over-deep value is answered as invalid-argument.
    json::value v = parseJson(frame, json::storage_ptr(&arena), kMaxJsonDepth, ec);
    if (ec) {
        throw ProtocolViolation("malformed", "frame is not valid JSON: " + ec.message());
    }
    return v;
}

} // namespace detail

using namespace detail;

json::value encodeValue(const Value& value) {
    return encodeValueAt(value);
}
Value decodeValue(const json::value& v) {
    return decodeAt(v, 0);
}
// encodeMapValue() returns an object whether or not it wrapped the map, so as_object() holds in
// both cases.
json::object encodeMap(const Map& map) {
    json::value v = encodeMapValue(map);
    return std::move(v.as_object());
}
Map decodeMap(const json::value& v) {
    Value value = decodeAt(v, 0);
    // An object in the JSON is not enough: {"$ts": [1, 2]} decodes to a timestamp and is refused
    // here, while a "$map" object is accepted.
    if (!value.isMap()) {
        bad("document data must be an object");
    }
    return std::move(value).takeMap();
}

std::string serializeMap(const Map& map) {
    std::string out;
    writeMap(out, map);
    return out;
}

Map parseMap(std::string_view text) {
    // Tries the direct reader first. When it gives nothing, or something other than a map, the
    // text is parsed again below, and that slower route supplies the result or the error.
    if (std::optional<Value> fast = readValueTree(text); fast && fast->isMap()) {
        return std::move(*fast).takeMap();
    }
    json::error_code ec;
    unsigned char buffer[4096];
    // The arena uses the stack buffer before it turns to the heap. It is declared before `v` so
    // that it is destroyed after it; the decoded Map copies its strings and keeps nothing of the
    // arena.
    json::monotonic_resource arena(buffer, sizeof buffer);
    json::value v = parseJson(text, json::storage_ptr(&arena), kMaxJsonDepth, ec);
    if (ec) {
        fail("internal", "stored document is not valid JSON: " + ec.message());
    }
    return decodeMap(v);
}

} // namespace lunvik::core::codec
