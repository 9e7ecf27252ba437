/*
 * Translates between the core types and JSON text, for the frames that client and server exchange
 * and for stored documents. What plain JSON cannot express travels as an object with a single "$"
 * key, and maps with such names of their own are wrapped in "$map". Requests and most replies pass
 * through a Boost.JSON tree; snapshots, changes and stored documents are written straight to text,
 * so both writers must keep the same format. Reading tries readValueTree() first for stored
 * documents and snapshots and falls back to the tree decoder, which reports what is wrong. Faults
 * in the content fail through bad(), while frames that cannot be read as requests at all raise
 * ProtocolViolation.
 */
#include "core/codec.h"

#include "core/error.h"
#include "core/value_tree.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace json = boost::json;

namespace lunvik::core::codec {
namespace {

// Since this does not return, the decoders can use a value right after checking it and can end in
// bad() without a return statement.
[[noreturn]] void bad(const std::string& message) {
    fail("invalid-argument", message);
}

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

// Just the map's own names decide; nested maps are judged on their own. {"$a": 1} is sent as
// {"$map": {"$a": 1}}, since decodeAt() would otherwise take "$a" for a special value and refuse
// it. writeMap() follows the same rule and has to change together with this.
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

// Both parts stay integers, so no nanosecond is lost to floating-point rounding: 5 seconds and 20
// nanoseconds become {"$ts": [5, 20]}.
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
        // JSON has no number for NaN or the infinities, so those three travel as text under
        // "$double".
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
        // The wire has no form for a time the server has not set; a value that still holds one
        // must be resolved before it is encoded.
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

void writeString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0; // start of the pending stretch that needs no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the unsigned type, bytes from 0x80 up could be negative and pass for control
        // characters. As it is, the bytes of UTF-8 text beyond ASCII need no escape and are copied
        // unchanged.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Copies the stretch before the escaped byte and starts the next one after it. For a"b the
        // quote at index 1 first copies a, run becomes 2, and the append after the loop copies b.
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

template <typename Number> void writeNumber(std::string& out, Number n) {
    // A 64-bit integer takes at most 20 characters, sign included, so the conversion cannot run
    // out of room. to_chars() writes no terminating zero; result.ptr marks the end.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, result.ptr);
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
    // 2.0 is converted to "2" and gets ".0", because decodeAt() would otherwise make an Integer of
    // it. "0.5" and "1e+30" already read as doubles and stay as they are.
    if (text.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

void writeValue(std::string& out, const Value& value);

// The text counterpart of encodeMapValue(), with the same test for wrapping. Whether to wrap must
// be known before the first brace is written, so the names are scanned once ahead of the writing.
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
    // Closes the "$map" object; the brace above closed the map itself.
    if (wrap) {
        out += '}';
    }
}

// Appends to out and recurses through arrays and maps, using the same special forms as
// encodeValueAt(). A new value type needs a case in both, and one in decodeAt() if it gets its own
// form.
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

// The three fields are the ones decodeDocument() and fastSnapshot() insist on, so none may be left
// out.
void writeDocument(std::string& out, const Document& d) {
    out += "{\"id\":";
    writeString(out, d.id);
    out += ",\"data\":";
    if (d.data) {
        writeMap(out, *d.data);
    } else {
        // The readers require "data", so a document without a map is sent as an empty one; the
        // receiver cannot tell the two apart.
        out += "{}";
    }
    out += ",\"seq\":";
    writeNumber(out, d.seq);
    out += '}';
}

Timestamp decodeTimestamp(const json::value& v) {
    const json::array* a = v.if_array();
    // Both numbers must be integers in the JSON as well: [5, 0.0] is refused.
    if (!a || a->size() != 2 || !(*a)[0].is_int64() || !(*a)[1].is_int64()) {
        bad("a timestamp is {\"$ts\": [seconds, nanos]}");
    }
    std::int64_t nanos = (*a)[1].as_int64();
    // Checked before the cast to 32 bits, which would otherwise change an oversized number
    // silently. The range also matters to toMicroseconds(), whose rounding relies on nanos not
    // being negative; half a second before 1970 is therefore [-1, 500000000].
    if (nanos < 0 || nanos > 999'999'999) {
        bad("timestamp nanos must be in 0..999999999");
    }
    return Timestamp{(*a)[0].as_int64(), static_cast<std::int32_t>(nanos)};
}

Value decodeAt(const json::value& v, int depth);

// Names are taken as they are, with no check for "$". That is what lets a map inside "$map" hold a
// field called "$ts"; for plain objects decodeAt() checks the names before it calls this.
Map decodeEntries(const json::object& o, int depth) {
    MapBuilder m;
    m.reserve(o.size());
    for (const auto& kv : o) {
        m.add(std::string(kv.key()), decodeAt(kv.value(), depth + 1));
    }
    return m.build();
}

Value decodeAt(const json::value& v, int depth) {
    // Each array or map adds one level: with {"a": [1]} decoded from depth 0, the array is at 1
    // and the number at 2. The limit also bounds the recursion. Exactly kMaxDepth is still
    // accepted.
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
        // 9223372036854775808 is one more than the largest signed value and would turn negative in
        // the cast below, so it is refused.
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
        // One field whose name begins with "$" marks a special value, and its name picks the form.
        // Such an object is not read as an ordinary map: an unknown name is an error, so {"$a": 1}
        // fails instead of quietly becoming a map.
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
                // The depth is passed on unchanged, so the wrapper does not count as a level: a
                // map may nest equally deep whether or not its names need "$map".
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
                bad("\"$double\" must be \"NaN\", \"Infinity\" or \"-Infinity\"");
            }
            bad("unknown special value \"" + std::string(key) + "\"");
        }
        // Catches "$" names among several fields, or {"$a": 1, "b": 2} would pass while {"$a": 1}
        // is refused. It also means that what encodeMapValue() wraps has no second, unwrapped
        // spelling.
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
    // Only a missing name fails here. A field present as null is returned, and the caller's own
    // type check decides whether null will do.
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

// The tree may hold an integer as signed or unsigned, so both are accepted as long as the value
// fits a signed 64-bit number. A number written with a fraction, such as 5.0, is a double and is
// refused.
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

std::uint64_t uintField(const json::object& o, std::string_view name) {
    // Going through intField() caps the result at the signed maximum, 9223372036854775807,
    // although the return type could hold twice that.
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

// Takes the value and not its object, which leaves absence to the caller: decodeUser() fetches it
// with field() and so requires the key, while an updateProfile request looks first and may leave
// it out. The name serves the error message.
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

// ---- writes ----

FieldValue decodeFieldValue(const json::value& v) {
    // Transforms are recognized only as the whole value of a field. Deeper down, {"a":
    // {"$serverTimestamp": true}} reaches decodeAt(), which refuses the name as an unknown special
    // value. Objects that match none of the three names fall through to the ordinary decoding
    // below.
    if (const json::object* o = v.if_object(); o && o->size() == 1) {
        std::string_view key = o->begin()->key();
        const json::value& inner = o->begin()->value();
        if (key == "$serverTimestamp") {
            // False has no meaning of its own and is an error, not a way of switching the
            // transform off.
            if (!inner.is_bool() || !inner.get_bool()) {
                bad("\"$serverTimestamp\" must be true");
            }
            return ServerTimestampTransform{};
        }
        if (key == "$arrayUnion" || key == "$arrayRemove") {
            if (!inner.is_array()) {
                bad("\"" + std::string(key) + "\" must hold an array");
            }
            Array elements;
            for (const auto& e : inner.get_array()) {
                // Depth 2 is where the elements of an ordinary array field would stand: the
                // document's map is 0, the field's value 1, its elements 2. A union therefore
                // cannot bring in values nested deeper than a plain write could.
                elements.push_back(decodeAt(e, 2));
            }
            if (key == "$arrayUnion") {
                return ArrayUnionTransform{std::move(elements)};
            }
            return ArrayRemoveTransform{std::move(elements)};
        }
    }
    // The document's map counts as level 0, so a field's value starts at 1 and the limit is the
    // same as when decodeMap() reads the whole document.
    return decodeAt(v, 1);
}

json::value encodeFieldValue(const FieldValue& f) {
    json::object o;
    // A plain value is returned without an extra object around it; the transforms below put theirs
    // under a "$" name. The element lists are made into a Value so that the array case of
    // encodeValueAt() writes them.
    if (const Value* v = std::get_if<Value>(&f)) {
        return encodeValueAt(*v);
    }
    if (std::holds_alternative<ServerTimestampTransform>(f)) {
        o.emplace("$serverTimestamp", true);
    } else if (const auto* u = std::get_if<ArrayUnionTransform>(&f)) {
        o.emplace("$arrayUnion", encodeValueAt(Value(u->elements)));
    } else if (const auto* r = std::get_if<ArrayRemoveTransform>(&f)) {
        o.emplace("$arrayRemove", encodeValueAt(Value(r->elements)));
    }
    return o;
}

FieldWrites decodeFields(const json::object& o) {
    FieldWrites fields;
    fields.reserve(o.size());
    for (const auto& kv : o) {
        // Only a nested map can say that a name is a name ({"$map": ...}); at the top it is refused.
        if (startsWithDollar(kv.key())) {
            bad("field name \"" + std::string(kv.key()) + "\" begins with \"$\"");
        }
        fields.emplace_back(std::string(kv.key()), decodeFieldValue(kv.value()));
    }
    return fields;
}

json::object encodeFields(const FieldWrites& fields) {
    json::object o;
    for (const auto& [name, f] : fields) {
        o.emplace(name, encodeFieldValue(f));
    }
    return o;
}

Write decodeWrite(const json::value& v) {
    const json::object* o = v.if_object();
    if (!o) {
        bad("each write must be an object");
    }
    Write w;
    // The key that names the operation also holds the path, as in {"delete": "users/u1"}. The keys
    // are tried in the order set, update, delete, and the first one present decides.
    if (o->contains("set")) {
        w.kind = WriteKind::Set;
        w.path = Path::parse(stringField(*o, "set"));
        w.fields = decodeFields(objectField(*o, "fields"));
        // Optional, but not loosely typed: when it is missing the Write keeps its default, and
        // anything but true or false is refused.
        if (const json::value* m = o->if_contains("merge")) {
            if (!m->is_bool()) {
                bad("\"merge\" must be a boolean");
            }
            w.merge = m->get_bool();
        }
    } else if (o->contains("update")) {
        w.kind = WriteKind::Update;
        w.path = Path::parse(stringField(*o, "update"));
        w.fields = decodeFields(objectField(*o, "fields"));
    } else if (o->contains("delete")) {
        w.kind = WriteKind::Delete;
        w.path = Path::parse(stringField(*o, "delete"));
    } else {
        bad("a write must be \"set\", \"update\" or \"delete\"");
    }
    // Runs after kind, path and fields are filled in, whichever branch was taken, so a write that
    // validateWrite() rejects does not leave this function.
    validateWrite(w);
    return w;
}

json::object encodeWrite(const Write& w) {
    json::object o;
    switch (w.kind) {
    case WriteKind::Set:
        o.emplace("set", w.path.str());
        o.emplace("fields", encodeFields(w.fields));
        // Written for false too, so the frame states the choice and does not lean on the reader's
        // default.
        o.emplace("merge", w.merge);
        break;
    case WriteKind::Update:
        o.emplace("update", w.path.str());
        o.emplace("fields", encodeFields(w.fields));
        break;
    case WriteKind::Delete:
        o.emplace("delete", w.path.str());
        break;
    }
    return o;
}

// ---- queries ----

Query decodeQuery(const json::object& o) {
    Query q;
    q.collection = Path::parse(stringField(o, "collection"));
    // The filters, the order and the limit can each be left out, and then keep the Query's
    // defaults. A key that is present must have the right shape, so null is refused as well.
    if (const json::value* where = o.if_contains("where")) {
        if (!where->is_array()) {
            bad("\"where\" must be an array of [field, op, value]");
        }
        for (const auto& f : where->get_array()) {
            const json::array* a = f.if_array();
            if (!a || a->size() != 3 || !(*a)[0].is_string() || !(*a)[1].is_string()) {
                bad("each filter must be [field, op, value]");
            }
            Filter filter;
            filter.field = std::string((*a)[0].get_string());
            std::string_view op = (*a)[1].get_string();
            // Together the two operators describe a range that includes its start and not its end:
            // >= "a" with < "b" takes "a" and "az" but not "b".
            if (op == ">=") {
                filter.op = FilterOp::GreaterOrEqual;
            } else if (op == "<") {
                filter.op = FilterOp::Less;
            } else {
                bad("filter operator must be \">=\" or \"<\"");
            }
            // Starts at depth 1 like a field's value in a write, so a filter can hold anything
            // that a field can.
            filter.value = decodeAt((*a)[2], 1);
            q.filters.push_back(std::move(filter));
        }
    }
    if (const json::value* order = o.if_contains("orderBy")) {
        const json::array* a = order->if_array();
        if (!a || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string()) {
            bad("\"orderBy\" must be [field, \"asc\" | \"desc\"]");
        }
        std::string_view dir = (*a)[1].get_string();
        if (dir != "asc" && dir != "desc") {
            bad("order direction must be \"asc\" or \"desc\"");
        }
        q.orderBy = OrderBy{std::string((*a)[0].get_string()), dir == "desc"};
    }
    if (o.contains("limit")) {
        std::int64_t limit = intField(o, "limit");
        // The range is checked on the 64-bit number, before the cast to 32 bits. 4294967297, which
        // is 2^32 + 1, would otherwise arrive as a limit of 1.
        if (limit < 1 || limit > kMaxLimit) {
            bad("\"limit\" must be between 1 and " + std::to_string(kMaxLimit));
        }
        q.limit = static_cast<std::uint32_t>(limit);
    }
    // Last, because the parts of a query can only be judged against each other once all of them
    // are read.
    validateQuery(q);
    return q;
}

json::object encodeQuery(const Query& q) {
    json::object o;
    o.emplace("collection", q.collection.str());
    // Parts that are not set are left out instead of being sent as null, because decodeQuery()
    // accepts a missing key but refuses a null one.
    if (!q.filters.empty()) {
        json::array where;
        for (const Filter& f : q.filters) {
            where.push_back(json::array{json::string(f.field), f.op == FilterOp::GreaterOrEqual ? ">=" : "<",
                                        encodeValueAt(f.value)});
        }
        o.emplace("where", std::move(where));
    }
    if (q.orderBy) {
        o.emplace("orderBy",
                  json::array{json::string(q.orderBy->field), q.orderBy->descending ? "desc" : "asc"});
    }
    if (q.limit) {
        o.emplace("limit", *q.limit);
    }
    return o;
}

// ---- accounts ----

json::object encodeUser(const wire::SessionUser& u) {
    // All four keys are written, with null for what the account lacks: decodeUser() treats a
    // missing key as an error and null as "none".
    json::object o;
    o.emplace("uid", u.uid);
    o.emplace("email", nullableJson(u.email));
    o.emplace("displayName", nullableJson(u.displayName));
    o.emplace("photoURL", nullableJson(u.photoURL));
    return o;
}

wire::SessionUser decodeUser(const json::object& o) {
    wire::SessionUser u;
    u.uid = stringField(o, "uid");
    u.email = nullableString(field(o, "email"), "email");
    u.displayName = nullableString(field(o, "displayName"), "displayName");
    u.photoURL = nullableString(field(o, "photoURL"), "photoURL");
    return u;
}

void putCredentials(json::object& o, const std::string& email, const std::string& password) {
    o.emplace("email", email);
    o.emplace("password", password);
}

Document decodeDocument(const json::object& o) {
    Document d;
    d.id = stringField(o, "id");
    // decodeMap() starts counting depth at 0, so the objects and arrays of the surrounding frame
    // do not use up any of the document's levels. The map is held as shared and const: copies of
    // the Document can point to the same data, and nobody changes it through them.
    d.data = std::make_shared<const Map>(decodeMap(field(o, "data")));
    d.seq = uintField(o, "seq");
    return d;
}

json::object encodeFailure(const wire::Failure& f) {
    json::object e;
    e.emplace("code", f.code);
    e.emplace("message", f.message);
    // The key is left out when there are no details, so an empty text and no text remain distinct.
    if (f.details) {
        e.emplace("details", *f.details);
    }
    return e;
}

wire::Failure decodeFailure(const json::object& e) {
    wire::Failure f;
    f.code = stringField(e, "code");
    f.message = stringField(e, "message");
    // Details of another type are passed over, not refused, so that the code and message of a
    // failure still reach the caller.
    if (const json::value* d = e.if_contains("details"); d && d->is_string()) {
        f.details = std::string(d->get_string());
    }
    return f;
}

// The parsed tree lives only while a frame is decoded, so it takes its memory from `arena` (freed at
// once, in one piece, when decoding ends: large snapshots leave no fragmented heap behind).
json::value parseFrame(std::string_view frame, json::monotonic_resource& arena) {
    // With an error code the parser reports bad text by value; it is turned into a
    // ProtocolViolation below. That keeps text that is no JSON at all apart from readable JSON
    // with wrong content, which fails as invalid-argument. The returned value still lives in the
    // arena, so the arena must outlast it.
    boost::system::error_code ec;
    json::parse_options options;
    // Deeper than any valid frame, so that an over-deep value is answered as invalid-argument.
    options.max_depth = 64;
    json::value v = json::parse(frame, ec, json::storage_ptr(&arena), options);
    if (ec) {
        throw ProtocolViolation("malformed", "frame is not valid JSON: " + ec.message());
    }
    return v;
}

} // namespace

json::value encodeValue(const Value& value) {
    return encodeValueAt(value);
}
Value decodeValue(const json::value& v) {
    return decodeAt(v, 0);
}
json::object encodeMap(const Map& map) {
    json::value v = encodeMapValue(map);
    // encodeMapValue() returns an object in both of its branches, wrapped or not, so the
    // conversion cannot fail.
    return std::move(v.as_object());
}
// A wrapped map, {"$map": {...}}, is accepted at the top as well. {"$ts": [5, 0]} is an object in
// JSON but decodes to a timestamp, so the test has to look at the decoded value and not at the
// JSON kind.
Map decodeMap(const json::value& v) {
    Value value = decodeAt(v, 0);
    if (!value.isMap()) {
        bad("document data must be an object");
    }
    return std::move(value).takeMap();
}

// messageStoredBytes() takes the length of this text as the size of a message. A change to the
// escapes, the number forms or the wrapping therefore also changes which messages fit the limit.
std::string serializeMap(const Map& map) {
    std::string out;
    writeMap(out, map);
    return out;
}

Map parseMap(std::string_view text) {
    // If the quick reader gives nothing, or something other than a map, the text is read again
    // from the start by the full decoder, which either accepts it or says what is wrong.
    if (std::optional<Value> fast = readValueTree(text); fast && fast->isMap()) {
        return std::move(*fast).takeMap();
    }
    boost::system::error_code ec;
    unsigned char buffer[4096];
    // The first 4096 bytes come from the stack, so the tree of a small document needs no heap. The
    // buffer and the arena are declared before v and thus destroyed after it, as the tree lies in
    // their memory. decodeMap() returns values of its own, with nothing left pointing into the
    // arena.
    json::monotonic_resource arena(buffer, sizeof buffer);
    json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    json::value v = json::parse(text, ec, json::storage_ptr(&arena), options);
    if (ec) {
        // Reported as internal and not as invalid-argument: the text is one that was stored, not
        // one that a request brought.
        fail("internal", "stored document is not valid JSON: " + ec.message());
    }
    return decodeMap(v);
}

std::string encodeRequest(const wire::Request& request) {
    json::object o;
    o.emplace("id", request.id);
    // Each request type has its own branch, and its "op" must be one that decodeRequest() knows.
    // There is no final else: a new type without a branch would still compile and send a frame
    // holding just the id.
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, wire::SignUp>) {
                o.emplace("op", "signUp");
                putCredentials(o, body.email, body.password);
            } else if constexpr (std::is_same_v<T, wire::SignIn>) {
                o.emplace("op", "signIn");
                putCredentials(o, body.email, body.password);
            } else if constexpr (std::is_same_v<T, wire::Resume>) {
                o.emplace("op", "resume");
                o.emplace("token", body.token);
            } else if constexpr (std::is_same_v<T, wire::UpdateProfile>) {
                o.emplace("op", "updateProfile");
                // Two layers of optional tell three cases apart: the outer one empty leaves the
                // key out, the inner one empty sends null, and otherwise the text is sent.
                // decodeRequest() restores the same three cases.
                if (body.displayName) {
                    o.emplace("displayName", nullableJson(*body.displayName));
                }
                if (body.photoURL) {
                    o.emplace("photoURL", nullableJson(*body.photoURL));
                }
            } else if constexpr (std::is_same_v<T, wire::SignOut>) {
                o.emplace("op", "signOut");
            } else if constexpr (std::is_same_v<T, wire::Commit>) {
                o.emplace("op", "commit");
                o.emplace("batch", body.batchId);
                json::array writes;
                for (const Write& w : body.writes) {
                    writes.push_back(encodeWrite(w));
                }
                o.emplace("writes", std::move(writes));
            } else if constexpr (std::is_same_v<T, wire::Listen>) {
                o.emplace("op", "listen");
                o.emplace("target", body.target);
                o.emplace("query", encodeQuery(body.query));
            } else if constexpr (std::is_same_v<T, wire::Unlisten>) {
                o.emplace("op", "unlisten");
                o.emplace("target", body.target);
            } else if constexpr (std::is_same_v<T, wire::PushRegister>) {
                o.emplace("op", "pushRegister");
                o.emplace("installation", body.installation);
            }
        },
        request.body);
    return json::serialize(o);
}

wire::Request decodeRequest(std::string_view frame, std::int64_t& id) {
    // Set before anything can fail and replaced once the frame's own id is known. A caller that
    // catches an exception can thus tell whether there is a request to answer: -1 means that no id
    // was read.
    id = -1;
    // Declared before v so that it is destroyed after it. What goes into the request is copied
    // into strings and values of its own, so nothing refers to the arena once this returns.
    json::monotonic_resource arena;
    json::value v = parseFrame(frame, arena);
    json::object* o = v.if_object();
    if (!o) {
        throw ProtocolViolation("protocol", "a frame must be a JSON object");
    }
    const json::value* idValue = o->if_contains("id");
    // Negative ids are refused, which keeps -1 free as the mark for "no id yet". Up to this point
    // a fault is a ProtocolViolation, as it cannot be tied to a request; later ones concern a
    // request whose id is known.
    if (!idValue || !idValue->is_int64() || idValue->get_int64() < 0) {
        throw ProtocolViolation("protocol", "a request needs a non-negative integer \"id\"");
    }
    id = idValue->get_int64();

    wire::Request request;
    request.id = id;
    std::string op = stringField(*o, "op");
    if (op == "signUp") {
        request.body = wire::SignUp{stringField(*o, "email"), stringField(*o, "password")};
    } else if (op == "signIn") {
        request.body = wire::SignIn{stringField(*o, "email"), stringField(*o, "password")};
    } else if (op == "resume") {
        request.body = wire::Resume{stringField(*o, "token")};
    } else if (op == "updateProfile") {
        wire::UpdateProfile update;
        // A missing key leaves the outer optional empty. A key holding null fills it with an empty
        // inner one, so "not mentioned" and "set to null" stay distinct.
        if (const json::value* d = o->if_contains("displayName")) {
            update.displayName = nullableString(*d, "displayName");
        }
        if (const json::value* p = o->if_contains("photoURL")) {
            update.photoURL = nullableString(*p, "photoURL");
        }
        request.body = std::move(update);
    } else if (op == "signOut") {
        request.body = wire::SignOut{};
    } else if (op == "commit") {
        wire::Commit commit;
        commit.batchId = stringField(*o, "batch");
        if (commit.batchId.empty() || commit.batchId.size() > 64 ||
            commit.batchId.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos) {
            bad("\"batch\" must be 1 to 64 characters of A-Z a-z 0-9 - _");
        }
        const json::array& writes = arrayField(*o, "writes");
        if (writes.empty()) {
            bad("a commit needs at least one write");
        }
        // Counted before any write is decoded, so an oversized batch costs no further work. It
        // fails under its own code, resource-exhausted, since the writes themselves may be in
        // order.
        if (writes.size() > kMaxBatchWrites) {
            fail("resource-exhausted",
                 "a batch holds at most " + std::to_string(kMaxBatchWrites) + " writes");
        }
        commit.writes.reserve(writes.size());
        for (const auto& w : writes) {
            // An exception from one write ends the whole decoding, so a commit is taken with all
            // its writes or not at all.
            commit.writes.push_back(decodeWrite(w));
        }
        request.body = std::move(commit);
    } else if (op == "listen") {
        request.body = wire::Listen{intField(*o, "target"), decodeQuery(objectField(*o, "query"))};
    } else if (op == "unlisten") {
        request.body = wire::Unlisten{intField(*o, "target")};
    } else if (op == "pushRegister") {
        std::string installation = stringField(*o, "installation");
        if (!wire::isPushInstallation(installation)) {
            bad("\"installation\" must be " + std::to_string(wire::kPushInstallationChars) +
                " lowercase hex characters");
        }
        request.body = wire::PushRegister{std::move(installation)};
    } else {
        bad("unknown operation \"" + op + "\"");
    }
    return request;
}

std::string encodeReply(const wire::Reply& reply) {
    json::object o;
    o.emplace("id", reply.id);
    // A reply carries either "error" or "result", and the failure case returns before a result is
    // begun.
    if (const auto* failure = std::get_if<wire::Failure>(&reply.outcome)) {
        o.emplace("error", encodeFailure(*failure));
        return json::serialize(o);
    }
    json::object result;
    // An empty result has no branch and is sent as "result": {}. The keys written here are also
    // how decodeServerFrame() tells the results apart, so a new kind needs a key that the others
    // do not use.
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, wire::AuthResult>) {
                result.emplace("user", encodeUser(body.user));
                if (body.token) {
                    result.emplace("token", *body.token);
                }
            } else if constexpr (std::is_same_v<T, wire::CommitResult>) {
                result.emplace("seq", body.seq);
                result.emplace("time", encodeTimestamp(body.commitTime));
            } else if constexpr (std::is_same_v<T, wire::PushRegistration>) {
                result.emplace("pushToken", body.token);
            }
        },
        std::get<wire::ResultBody>(reply.outcome));
    o.emplace("result", std::move(result));
    return json::serialize(o);
}

namespace {

// Documents are written one after another into `docs`, then wrapped: one tree for a result of
// 100,000 documents would cost far more time and memory than the text itself.
void appendDocument(std::string& docs, const Document& d) {
    // A written document is at least a pair of braces, so an empty docs means that this is the
    // first one and needs no comma.
    if (!docs.empty()) {
        docs += ',';
    }
    writeDocument(docs, d);
}

std::string snapshotFrame(std::int64_t target, std::uint64_t seq, bool more, std::string_view docs) {
    std::string out;
    out.reserve(docs.size() + 96);
    // decodeServerFrame() compares the start of a frame with exactly this text before it tries the
    // quick reader. With another key order or added spaces snapshots would still be read, but
    // through the slower tree.
    out += "{\"event\":\"snapshot\",\"target\":";
    writeNumber(out, target);
    out += ",\"seq\":";
    writeNumber(out, seq);
    // "more" appears only when further parts follow; the decoders keep the event's default when it
    // is missing.
    out += more ? ",\"more\":true,\"docs\":[" : ",\"docs\":[";
    out += docs;
    out += "]}";
    return out;
}

} // namespace

std::string encodeSnapshot(const wire::SnapshotEvent& event) {
    std::string docs;
    for (const Document& d : event.documents) {
        appendDocument(docs, d);
    }
    return snapshotFrame(event.target, event.seq, event.more, docs);
}

void encodeSnapshotParts(std::int64_t target, std::uint64_t seq, std::size_t count,
                         const std::function<const Document&(std::size_t)>& at, std::size_t partBytes,
                         const std::function<void(std::string part)>& emit) {
    std::string docs;
    std::size_t i = 0;
    // The body runs at least once, so an empty result is still announced, by one frame with no
    // documents.
    do {
        docs.clear();
        // partBytes is where a part stops growing, not a hard limit: the document that crosses it
        // is still included, and a part takes at least one, however large. With partBytes 100 and
        // three documents of 60 bytes, the first part takes two (60, then 121 with the comma) and
        // the second part takes the third.
        while (i < count && (docs.empty() || docs.size() < partBytes)) {
            appendDocument(docs, at(i++));
        }
        // i already points past the last document taken, so i < count is true for each part but
        // the final one. In the example above the first frame has "more": true and the second has
        // none. Target and seq are the same in all parts.
        emit(snapshotFrame(target, seq, i < count, docs));
    } while (i < count);
}

std::string encodeTargetError(const wire::TargetErrorEvent& event) {
    json::object o;
    o.emplace("event", "targetError");
    o.emplace("target", event.target);
    o.emplace("error", encodeFailure(event.failure));
    return json::serialize(o);
}

std::string encodeChangesBody(std::uint64_t seq, const std::vector<Change>& changes) {
    // Without the opening brace: changesFrame() supplies the envelope.
    std::string out = "\"seq\":";
    writeNumber(out, seq);
    out += ",\"changes\":[";
    bool first = true;
    for (const Change& c : changes) {
        if (!first) {
            out += ',';
        }
        first = false;
        switch (c.type) {
        case ChangeType::Added:
            out += "{\"type\":\"added\",\"newIndex\":";
            writeNumber(out, c.newIndex);
            out += ",\"doc\":";
            writeDocument(out, c.doc);
            break;
        case ChangeType::Modified:
            out += "{\"type\":\"modified\",\"oldIndex\":";
            writeNumber(out, c.oldIndex);
            out += ",\"newIndex\":";
            writeNumber(out, c.newIndex);
            out += ",\"doc\":";
            writeDocument(out, c.doc);
            break;
        case ChangeType::Removed:
            out += "{\"type\":\"removed\",\"oldIndex\":";
            writeNumber(out, c.oldIndex);
            out += ",\"id\":";
            // The receiver already knows a removed document, so its id is enough and the data is
            // not sent again.
            writeString(out, c.doc.id);
            break;
        }
        out += '}';
    }
    // The closing brace belongs to the object that changesFrame() opens; the body alone is not
    // valid JSON.
    out += "]}";
    return out;
}

// The target is the one part that is not in the body, so a body encoded once can be put into
// frames for several targets. For target 7 the frame begins {"event":"changes","target":7,"seq":
// and goes on with the rest of the body.
std::string changesFrame(std::int64_t target, std::string_view body) {
    std::string out = "{\"event\":\"changes\",\"target\":";
    out += std::to_string(target);
    out += ',';
    out += body;
    return out;
}

namespace {

// A snapshot read by readValueTree(), or nullopt when anything about it is not as expected (the
// tree decoder then decides, and names the fault).
std::optional<wire::SnapshotEvent> fastSnapshot(std::string_view frame) {
    std::optional<Value> tree = readValueTree(frame, "data");
    if (!tree || !tree->isMap()) {
        return std::nullopt;
    }
    Map envelope = std::move(*tree).takeMap();
    const auto integer = [](const Map& m, std::string_view name) -> const std::int64_t* {
        const Value* v = m.find(name);
        return v ? v->asInteger() : nullptr;
    };
    const Value* event = envelope.find("event");
    const std::int64_t* target = integer(envelope, "target");
    const std::int64_t* seq = integer(envelope, "seq");
    Value* docs = envelope.findMutable("docs");
    // These are the conditions the tree decoder sets, but here a failed one leads to nullopt and
    // no message. The pointers go into envelope, which must stay in place while they are used.
    if (!event || !event->asString() || *event->asString() != "snapshot" || !target || !seq || *seq < 0 ||
        !docs || !docs->isArray()) {
        return std::nullopt;
    }
    wire::SnapshotEvent s;
    s.target = *target;
    s.seq = static_cast<std::uint64_t>(*seq);
    if (const Value* more = envelope.find("more")) {
        if (!more->asBool()) {
            return std::nullopt;
        }
        s.more = *more->asBool();
    }
    // The array is moved out, and each document's map below as well, so a long room's data is not
    // copied.
    Array items = std::move(*docs).takeArray();
    s.documents.reserve(items.size());
    for (Value& item : items) {
        if (!item.isMap()) {
            // Giving up halfway loses nothing, although some items have been moved from: the other
            // decoder starts again from the frame's text and not from this tree.
            return std::nullopt;
        }
        Map d = std::move(item).takeMap();
        const Value* id = d.find("id");
        Value* data = d.findMutable("data");
        const std::int64_t* docSeq = integer(d, "seq");
        if (!id || !id->isString() || !data || !data->isMap() || !docSeq || *docSeq < 0) {
            return std::nullopt;
        }
        // Moved out of the tree, not copied.
        s.documents.push_back(Document{*id->asString(),
                                       std::make_shared<const Map>(std::move(*data).takeMap()),
                                       static_cast<std::uint64_t>(*docSeq)});
    }
    return s;
}

} // namespace

namespace {

std::optional<std::string> optionalString(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    // Absent and null both mean "none" here, unlike in decodeUser(), where the key has to be
    // present.
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        bad("\"" + std::string(name) + "\" must be a string");
    }
    return std::string(v->get_string());
}

wire::PushMessage decodePushMessage(const json::object& o) {
    wire::PushMessage m;
    m.messageId = stringField(o, "messageId");
    m.sentTime = intField(o, "sentTime");
    if (const json::value* n = o.if_contains("notification"); n && !n->is_null()) {
        if (!n->is_object()) {
            bad("\"notification\" must be an object");
        }
        // An empty object still makes a notification, one with neither title nor body, which is
        // distinct from a message without any notification.
        m.notification = wire::PushNotification{optionalString(n->get_object(), "title"),
                                                optionalString(n->get_object(), "body")};
    }
    if (const json::value* d = o.if_contains("data"); d && !d->is_null()) {
        if (!d->is_object()) {
            bad("\"data\" must be an object");
        }
        for (const auto& [key, value] : d->get_object()) {
            // Values are not converted: a number or a boolean in the data makes the whole message
            // fail.
            if (!value.is_string()) {
                bad("push data values must be strings");
            }
            m.data.emplace(std::string(key), std::string(value.get_string()));
        }
    }
    return m;
}

} // namespace

std::string encodePushEvent(const wire::PushEvent& event) {
    json::object message;
    message.emplace("messageId", event.message.messageId);
    message.emplace("sentTime", event.message.sentTime);
    if (const auto& n = event.message.notification) {
        json::object notification;
        if (n->title) {
            notification.emplace("title", *n->title);
        }
        if (n->body) {
            notification.emplace("body", *n->body);
        }
        message.emplace("notification", std::move(notification));
    }
    // Empty data is left out, which reads back the same: decodePushMessage() leaves the map empty
    // when the key is missing.
    if (!event.message.data.empty()) {
        json::object data;
        for (const auto& [key, value] : event.message.data) {
            data.emplace(key, value);
        }
        message.emplace("data", std::move(data));
    }
    json::object o;
    o.emplace("event", "push");
    o.emplace("token", event.token);
    o.emplace("message", std::move(message));
    return json::serialize(o);
}

wire::ServerFrame decodeServerFrame(std::string_view frame) {
    // The server writes snapshots, the one large frame, in this form.
    if (frame.starts_with("{\"event\":\"snapshot\",")) {
        // Without a result the frame falls through to the tree below, which either accepts it or
        // names the fault, so this step affects speed and not which frames are valid.
        if (std::optional<wire::SnapshotEvent> s = fastSnapshot(frame)) {
            return std::move(*s);
        }
    }
    json::monotonic_resource arena;
    json::value v = parseFrame(frame, arena);
    const json::object* o = v.if_object();
    if (!o) {
        bad("a server frame must be a JSON object");
    }
    // The presence of "event" separates what the server sends unasked from replies, which are
    // matched to a request by their "id".
    if (const json::value* event = o->if_contains("event")) {
        if (!event->is_string()) {
            bad("\"event\" must be a string");
        }
        std::string_view kind = event->get_string();
        if (kind == "snapshot") {
            wire::SnapshotEvent s;
            s.target = intField(*o, "target");
            s.seq = uintField(*o, "seq");
            if (const json::value* more = o->if_contains("more")) {
                if (!more->is_bool()) {
                    bad("\"more\" must be true or false");
                }
                s.more = more->get_bool();
            }
            for (const auto& d : arrayField(*o, "docs")) {
                if (!d.is_object()) {
                    bad("each document must be an object");
                }
                s.documents.push_back(decodeDocument(d.get_object()));
            }
            return s;
        }
        if (kind == "changes") {
            wire::ChangesEvent c;
            c.target = intField(*o, "target");
            c.seq = uintField(*o, "seq");
            for (const auto& item : arrayField(*o, "changes")) {
                if (!item.is_object()) {
                    bad("each change must be an object");
                }
                const json::object& co = item.get_object();
                Change change;
                std::string type = stringField(co, "type");
                if (type == "added") {
                    change.type = ChangeType::Added;
                    change.newIndex = static_cast<int>(intField(co, "newIndex"));
                    change.doc = decodeDocument(objectField(co, "doc"));
                } else if (type == "modified") {
                    change.type = ChangeType::Modified;
                    change.oldIndex = static_cast<int>(intField(co, "oldIndex"));
                    change.newIndex = static_cast<int>(intField(co, "newIndex"));
                    change.doc = decodeDocument(objectField(co, "doc"));
                } else if (type == "removed") {
                    change.type = ChangeType::Removed;
                    change.oldIndex = static_cast<int>(intField(co, "oldIndex"));
                    // A removal brings just the id, so doc.data and doc.seq keep their defaults;
                    // code that handles this kind must not expect the document's content.
                    change.doc.id = stringField(co, "id");
                } else {
                    bad("unknown change type \"" + type + "\"");
                }
                c.changes.push_back(std::move(change));
            }
            return c;
        }
        if (kind == "targetError") {
            return wire::TargetErrorEvent{intField(*o, "target"), decodeFailure(objectField(*o, "error"))};
        }
        if (kind == "push") {
            return wire::PushEvent{stringField(*o, "token"), decodePushMessage(objectField(*o, "message"))};
        }
        bad("unknown event \"" + std::string(kind) + "\"");
    }

    wire::Reply reply;
    reply.id = intField(*o, "id");
    // Looked for before "result", so a reply with an error is a failure whatever else it holds.
    if (const json::value* e = o->if_contains("error")) {
        if (!e->is_object()) {
            bad("\"error\" must be an object");
        }
        reply.outcome = decodeFailure(e->get_object());
        return reply;
    }
    const json::object& result = objectField(*o, "result");
    // Nothing in the frame names the kind of result, so a key that only one kind has decides:
    // "user" for an account, "pushToken" for a push registration, "seq" for a commit. These must
    // match the keys encodeReply() writes.
    if (result.contains("user")) {
        wire::AuthResult auth;
        auth.user = decodeUser(objectField(result, "user"));
        if (const json::value* t = result.if_contains("token"); t && t->is_string()) {
            auth.token = std::string(t->get_string());
        }
        reply.outcome = wire::ResultBody(std::move(auth));
    } else if (result.contains("pushToken")) {
        reply.outcome = wire::ResultBody(wire::PushRegistration{stringField(result, "pushToken")});
    } else if (result.contains("seq")) {
        // The time is fetched from under its "$ts" key directly, so any other form of value fails
        // here instead of being decoded as something that is not a time.
        const json::object& time = objectField(result, "time");
        reply.outcome = wire::ResultBody(
            wire::CommitResult{uintField(result, "seq"), decodeTimestamp(field(time, "$ts"))});
    } else {
        // Covers requests that have nothing to report, whose result is {}. A result with none of
        // the keys above ends up here too and is not an error.
        reply.outcome = wire::ResultBody(wire::EmptyResult{});
    }
    return reply;
}

} // namespace lunvik::core::codec
