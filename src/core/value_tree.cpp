#include "core/value_tree.h"

#include "core/write.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace lunvik::core::codec {

namespace json = boost::json;

namespace {

bool startsWithDollar(std::string_view s) {
    return !s.empty() && s.front() == '$';
}

// Builds Values as the parser reports them. "Levels" are the nesting the decoder's depth limit
// counts: 0 for a scalar, a special value or an empty container, else 1 + the deepest element.
class TreeHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // Ready for a new text; what an earlier one left (also one given up on) is dropped, but the
    // buffers stay.
    void begin(std::string_view checkedField) {
        _checkedField = checkedField;
        for (Container& c : _stack) {
            c.array.clear();
            c.entries.clear();
        }
        _depth = 0;
        _text.clear();
        _number.clear();
        _root.reset();
        _rootLevels = 0;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code&) {
        const bool checked = inChecked();
        open(true);
        top().checked = checked;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        Container& c = top();
        if (readTimestamp(c)) {
            --_depth;
            return true;
        }
        const int levels = c.array.empty() ? 0 : 1 + c.levels;
        Value v(std::move(c.array));
        c.array = Array();
        --_depth;
        return emit(std::move(v), levels);
    }

    bool on_object_begin(json::error_code&) {
        // The payload of {"$map": {...}} holds plain field names, "$" ones included; a "$map" field
        // of the payload itself holds a value like any other.
        const bool raw = _depth > 0 && !top().isArray && !top().raw && top().key == "$map";
        const bool checked = inChecked();
        open(false);
        top().raw = raw;
        top().checked = checked;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        Container& c = top();
        if (c.timestamp) {
            --_depth;
            if (!_checkedField.empty() && !c.checked) {
                return false;
            }
            return emit(Value(*c.timestamp), 0);
        }
        const bool raw = c.raw;
        const bool hasDollar = c.hasDollar;
        const int childLevels = c.levels;
        Map m = c.entries.build();
        --_depth;
        if (raw || !hasDollar) {
            const int levels = m.empty() ? 0 : 1 + childLevels;
            return emit(Value(std::move(m)), levels);
        }
        // In a frame, the envelope and the documents are plain objects: only values hold special ones.
        if (!_checkedField.empty() && !c.checked) {
            return false;
        }
        if (m.size() != 1) {
            return false; // "$" names must be wrapped
        }
        const auto [name, inner] = *m.begin();
        if (name == "$ts") {
            const Array* a = inner.asArray();
            if (!a || a->size() != 2 || !(*a)[0].asInteger() || !(*a)[1].asInteger()) {
                return false;
            }
            const std::int64_t nanos = *(*a)[1].asInteger();
            if (nanos < 0 || nanos > 999'999'999) {
                return false;
            }
            return emit(Value(Timestamp{*(*a)[0].asInteger(), static_cast<std::int32_t>(nanos)}), 0);
        }
        if (name == "$map") {
            if (!inner.isMap()) {
                return false;
            }
            Value payload = std::move(*m.findMutable(name));
            return emit(std::move(payload), childLevels);
        }
        if (name == "$double") {
            const std::string* s = inner.asString();
            if (s && *s == "NaN") {
                return emit(Value(std::numeric_limits<double>::quiet_NaN()), 0);
            }
            if (s && *s == "Infinity") {
                return emit(Value(std::numeric_limits<double>::infinity()), 0);
            }
            if (s && *s == "-Infinity") {
                return emit(Value(-std::numeric_limits<double>::infinity()), 0);
            }
        }
        return false;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        _text.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        Container& c = top();
        if (_text.empty()) {
            c.key.assign(s.data(), s.size());
        } else {
            _text.append(s.data(), s.size());
            c.key.swap(_text);
            _text.clear();
        }
        c.hasDollar = c.hasDollar || startsWithDollar(c.key);
        if (c.timestamp) {
            // A "$ts" given again is replaced by what follows; any other name next to it makes the
            // object one that is refused.
            if (c.key != "$ts") {
                return false;
            }
            c.timestamp.reset();
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        _text.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (_text.empty()) {
            return emit(Value(std::string(s.data(), s.size())), 0);
        }
        _text.append(s.data(), s.size());
        std::string whole;
        whole.swap(_text);
        return emit(Value(std::move(whole)), 0);
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        _number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        _number.clear();
        return emit(Value(i), 0);
    }
    // Beyond the signed range: refused by the decoder.
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return false; }
    bool on_double(double d, json::string_view s, json::error_code&) {
        if (_number.empty()) {
            return emit(Value(exactDouble(s, d)), 0);
        }
        _number.append(s.data(), s.size());
        const double exact = exactDouble(_number, d);
        _number.clear();
        return emit(Value(exact), 0);
    }
    bool on_bool(bool b, json::error_code&) { return emit(Value(b), 0); }
    bool on_null(json::error_code&) { return emit(Value(), 0); }
    bool on_comment_part(json::string_view, json::error_code&) { return false; }
    bool on_comment(json::string_view, json::error_code&) { return false; }

    std::optional<Value> take() {
        if (!_root || (_checkedField.empty() && _rootLevels > kMaxDepth)) {
            return std::nullopt;
        }
        return std::move(_root);
    }

private:
    struct Container {
        bool isArray = false;
        bool raw = false;
        bool checked = false; // within the value of a checked field
        bool hasDollar = false;
        int levels = -1; // deepest element's levels; -1 while empty
        // An object whose only field so far is "$ts" with a valid [seconds, nanos]: read straight
        // into this, without the array and the map.
        std::optional<Timestamp> timestamp;
        Array array;
        MapBuilder entries;
        std::string key; // of the value being read
    };

    Container& top() { return _stack[static_cast<std::size_t>(_depth - 1)]; }

    // Whether a value opened now is (within) the value of a checked field.
    bool inChecked() {
        if (_checkedField.empty() || _depth == 0) {
            return false;
        }
        const Container& c = top();
        return c.checked || (!c.isArray && c.key == _checkedField);
    }

    // Containers are reused level by level, so their buffers are not allocated again for each of
    // many similar documents.
    void open(bool isArray) {
        if (static_cast<std::size_t>(_depth) == _stack.size()) {
            _stack.emplace_back();
        }
        ++_depth;
        Container& c = top();
        c.isArray = isArray;
        c.raw = false;
        c.checked = false;
        c.hasDollar = false;
        c.levels = -1;
        c.timestamp.reset();
        c.key.clear();
    }

    // The array `c` just ended as the value of {"$ts": ...} (the first field of an object that is not
    // a "$map" payload): a valid timestamp goes to that object, and the array is dropped. Anything
    // else is read as usual, and refused where the object ends.
    bool readTimestamp(Container& c) {
        if (_depth < 2) {
            return false;
        }
        Container& parent = _stack[static_cast<std::size_t>(_depth - 2)];
        if (parent.isArray || parent.raw || parent.entries.size() != 0 || parent.key != "$ts" ||
            c.array.size() != 2) {
            return false;
        }
        const std::int64_t* seconds = c.array[0].asInteger();
        const std::int64_t* nanos = c.array[1].asInteger();
        if (!seconds || !nanos || *nanos < 0 || *nanos > 999'999'999) {
            return false;
        }
        parent.timestamp = Timestamp{*seconds, static_cast<std::int32_t>(*nanos)};
        c.array.clear();
        return true;
    }

    bool emit(Value v, int levels) {
        if (_depth == 0) {
            _root = std::move(v);
            _rootLevels = levels;
            return true;
        }
        Container& c = top();
        c.levels = std::max(c.levels, levels);
        if (c.isArray) {
            c.array.push_back(std::move(v));
            return true;
        }
        if (!_checkedField.empty() && c.key == _checkedField && levels > kMaxDepth) {
            return false;
        }
        c.entries.add(c.key, std::move(v));
        return true;
    }

    std::string_view _checkedField;
    std::vector<Container> _stack;
    int _depth = 0;
    std::string _text;   // a key or string given in parts
    std::string _number; // a number given in parts
    std::optional<Value> _root;
    int _rootLevels = 0;
};

// Reads a snapshot frame straight into its documents: the envelope and each document are taken
// field by field, and only each document's "data" is built as a value (by a TreeHandler, with its
// rules for special values and depth). It gives up on anything that is not as the server writes a
// snapshot (a field given twice, a "$" name, an unknown field holding an object or array, a type not
// as expected), and the tree decoder decides.
class SnapshotHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    void begin() {
        _level = Level::Outside;
        _inData = 0;
        _seen = 0;
        _docSeen = 0;
        _text.clear();
        _event.clear();
        _snapshot = wire::SnapshotEvent{};
        _done = false;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) {
        if (_inData > 0) {
            ++_inData;
            return _data.on_object_begin(ec);
        }
        switch (_level) {
        case Level::Outside:
            _level = Level::Envelope;
            return true;
        case Level::Docs:
            _level = Level::Document;
            _docSeen = 0;
            _id.clear();
            _docSeq = 0;
            _map = Map();
            return true;
        case Level::Document:
            if (_field != Field::Data) {
                return false;
            }
            _data.begin({});
            _inData = 1;
            return _data.on_object_begin(ec);
        case Level::Envelope:
            return false;
        }
        return false;
    }
    bool on_object_end(std::size_t n, json::error_code& ec) {
        if (_inData > 0) {
            if (!_data.on_object_end(n, ec)) {
                return false;
            }
            if (--_inData > 0) {
                return true;
            }
            std::optional<Value> data = _data.take();
            if (!data || !data->isMap()) {
                return false;
            }
            _map = std::move(*data).takeMap();
            return true;
        }
        if (_level == Level::Document) {
            if (_docSeen != (bit(Field::Id) | bit(Field::Data) | bit(Field::Seq))) {
                return false;
            }
            _snapshot.documents.push_back(
                Document{std::move(_id), std::make_shared<const Map>(std::move(_map)), _docSeq});
            _id = std::string();
            _level = Level::Docs;
            return true;
        }
        // The envelope.
        if ((_seen & (bit(Field::Event) | bit(Field::Target) | bit(Field::Seq) | bit(Field::Docs))) !=
                (bit(Field::Event) | bit(Field::Target) | bit(Field::Seq) | bit(Field::Docs)) ||
            _event != "snapshot") {
            return false;
        }
        _level = Level::Outside;
        _done = true;
        return true;
    }

    bool on_array_begin(json::error_code& ec) {
        if (_inData > 0) {
            ++_inData;
            return _data.on_array_begin(ec);
        }
        if (_level == Level::Envelope && _field == Field::Docs) {
            _level = Level::Docs;
            return true;
        }
        return false;
    }
    bool on_array_end(std::size_t n, json::error_code& ec) {
        if (_inData > 0) {
            --_inData;
            return _data.on_array_end(n, ec);
        }
        _level = Level::Envelope; // the end of "docs"
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t n, json::error_code& ec) {
        if (_inData > 0) {
            return _data.on_key_part(s, n, ec);
        }
        _text.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
        if (_inData > 0) {
            return _data.on_key(s, n, ec);
        }
        std::string_view key(s.data(), s.size());
        if (!_text.empty()) {
            _text.append(s.data(), s.size());
            key = _text;
        }
        const bool envelope = _level == Level::Envelope;
        _field = fieldOf(key, envelope);
        _text.clear();
        if (_field == Field::Refused) {
            return false;
        }
        if (_field == Field::Other) {
            return true;
        }
        std::uint32_t& seen = envelope ? _seen : _docSeen;
        if ((seen & bit(_field)) != 0) {
            return false; // given twice: the tree decoder decides which one counts
        }
        seen |= bit(_field);
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
        if (_inData > 0) {
            return _data.on_string_part(s, n, ec);
        }
        _text.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
        if (_inData > 0) {
            return _data.on_string(s, n, ec);
        }
        if (!atField()) {
            return false;
        }
        std::string* to = nullptr;
        if (_level == Level::Envelope && _field == Field::Event) {
            to = &_event;
        } else if (_level == Level::Document && _field == Field::Id) {
            to = &_id;
        } else if (_field != Field::Other) {
            _text.clear();
            return false;
        }
        if (to) {
            if (_text.empty()) {
                to->assign(s.data(), s.size());
            } else {
                _text.append(s.data(), s.size());
                to->swap(_text);
            }
        }
        _text.clear();
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code& ec) {
        return _inData > 0 ? _data.on_number_part(s, ec) : true;
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
        if (_inData > 0) {
            return _data.on_int64(i, s, ec);
        }
        if (!atField()) {
            return false;
        }
        if (_level == Level::Envelope && _field == Field::Target) {
            _snapshot.target = i;
            return true;
        }
        if (_field == Field::Seq) {
            if (i < 0) {
                return false;
            }
            (_level == Level::Envelope ? _snapshot.seq : _docSeq) = static_cast<std::uint64_t>(i);
            return true;
        }
        return scalar();
    }
    // Beyond the signed range: refused by the decoder.
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return false; }
    bool on_double(double d, json::string_view s, json::error_code& ec) {
        return _inData > 0 ? _data.on_double(d, s, ec) : scalar();
    }
    bool on_bool(bool b, json::error_code& ec) {
        if (_inData > 0) {
            return _data.on_bool(b, ec);
        }
        if (!atField()) {
            return false;
        }
        if (_level == Level::Envelope && _field == Field::More) {
            _snapshot.more = b;
            return true;
        }
        return scalar();
    }
    bool on_null(json::error_code& ec) { return _inData > 0 ? _data.on_null(ec) : scalar(); }
    bool on_comment_part(json::string_view, json::error_code&) { return false; }
    bool on_comment(json::string_view, json::error_code&) { return false; }

    std::optional<wire::SnapshotEvent> take() {
        if (!_done) {
            return std::nullopt;
        }
        _done = false;
        return std::move(_snapshot);
    }

private:
    enum class Level { Outside, Envelope, Docs, Document };
    // The fields read: of the envelope (event, target, seq, more, docs) and of a document (id, data,
    // seq); Other is a field of no meaning here, Refused one that sends the frame to the tree decoder.
    enum class Field { Event, Target, Seq, More, Docs, Id, Data, Other, Refused };

    static constexpr std::uint32_t bit(Field f) { return 1u << static_cast<unsigned>(f); }

    static Field fieldOf(std::string_view key, bool envelope) {
        if (startsWithDollar(key)) {
            return Field::Refused;
        }
        if (key == "seq") {
            return Field::Seq;
        }
        if (envelope) {
            return key == "event"    ? Field::Event
                   : key == "target" ? Field::Target
                   : key == "more"   ? Field::More
                   : key == "docs"   ? Field::Docs
                                     : Field::Other;
        }
        return key == "id" ? Field::Id : key == "data" ? Field::Data : Field::Other;
    }

    // Whether a scalar here is the value of a field (of the envelope or of a document): a scalar
    // in "docs" or in place of the envelope is refused.
    [[nodiscard]] bool atField() const { return _level == Level::Envelope || _level == Level::Document; }
    // A scalar outside "data": fine for a field of no meaning here, else of the wrong type.
    [[nodiscard]] bool scalar() const { return _field == Field::Other && atField(); }

    TreeHandler _data;
    int _inData = 0; // open containers of the "data" value being read; 0: none
    Level _level = Level::Outside;
    Field _field = Field::Other; // of the value being read at the envelope or document level
    std::uint32_t _seen = 0;     // envelope fields read
    std::uint32_t _docSeen = 0;  // fields of the present document read
    std::string _text;           // a key or string given in parts
    std::string _event;
    std::string _id;
    std::uint64_t _docSeq = 0;
    Map _map;
    wire::SnapshotEvent _snapshot;
    bool _done = false;
};

// json::parser's own handler, but for doubles.
class ExactTreeHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    ExactTreeHandler(unsigned char* buffer, std::size_t size) : st(json::storage_ptr(), buffer, size) {}

    json::value_stack st;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        _number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        _number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        _number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code&) {
        _number.append(s.data(), s.size());
        st.push_double(exactDouble(_number, d));
        _number.clear();
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    std::string _number;
};

json::parse_options treeOptions() {
    json::parse_options options;
    options.max_depth = static_cast<std::size_t>(kMaxJsonDepth);
    return options;
}

} // namespace

double exactDouble(std::string_view text, double approx) {
    double exact = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the doubles either way; the parser's reading says which way.
        return std::copysign(std::fabs(approx) >= 1 ? std::numeric_limits<double>::infinity() : 0.0, approx);
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        return approx;
    }
    return exact;
}

json::value parseJson(std::string_view text, json::storage_ptr storage, std::size_t maxDepth,
                      json::error_code& ec) {
    unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
    json::parse_options options;
    options.max_depth = maxDepth;
    json::basic_parser<ExactTreeHandler> parser(options, buffer, sizeof buffer);
    parser.handler().st.reset(std::move(storage));
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used != text.size()) {
        ec = json::error::extra_data;
    }
    if (ec) {
        return nullptr;
    }
    return parser.handler().st.release();
}

std::optional<Value> readValueTree(std::string_view text, std::string_view checkedField) {
    // One per thread, reused: a server loading a long room reads 100,000 small texts in a row.
    thread_local json::basic_parser<TreeHandler> parser(treeOptions());
    parser.reset();
    parser.handler().begin(checkedField);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) {
        return std::nullopt;
    }
    return parser.handler().take();
}

std::optional<wire::SnapshotEvent> readSnapshot(std::string_view frame) {
    // One per thread, reused, as readValueTree's.
    thread_local json::basic_parser<SnapshotHandler> parser(treeOptions());
    parser.reset();
    parser.handler().begin();
    json::error_code ec;
    const std::size_t used = parser.write_some(false, frame.data(), frame.size(), ec);
    if (ec || used != frame.size() || !parser.done()) {
        parser.handler().begin(); // the documents read so far are not kept until the next frame
        return std::nullopt;
    }
    return parser.handler().take();
}

} // namespace lunvik::core::codec
