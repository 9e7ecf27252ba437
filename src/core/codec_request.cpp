/*
 * Carries requests both ways: encodeRequest() builds a JSON object from a typed request and
 * serializes it, and decodeRequest() parses a frame and rebuilds the request. Both work from the
 * id, then the operation name, then the fields of that operation, so each operation has a branch
 * in both and the key names must agree. Writes and queries have helper pairs of their own, and
 * field values add the "$" transforms to plain values. Decoding checks the JSON shape here, then
 * hands the finished write or query to validateWrite() or validateQuery(). No state is kept
 * between calls.
 */
#include "core/codec_detail.h"
#include "core/error.h"

namespace lunvik::core::codec {
namespace {

using namespace detail;

// ---- writes ----

FieldValue decodeFieldValue(const json::value& v) {
    // A transform is an object with exactly one member. With a second key beside
    // "$serverTimestamp" the object is not a transform, and decodeAt() below judges it as an
    // ordinary value.
    if (const json::object* o = v.if_object(); o && o->size() == 1) {
        std::string_view key = o->begin()->key();
        const json::value& inner = o->begin()->value();
        if (key == "$serverTimestamp") {
            // Only the literal true counts; false is refused rather than read as "no transform".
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
                // Elements start at depth 2 because the array itself stands where a plain field
                // value would, at depth 1. The nesting limit thus counts the same for
                // {"$arrayUnion": [x]} as for the plain array [x].
                elements.push_back(decodeAt(e, 2));
            }
            if (key == "$arrayUnion") {
                return ArrayUnionTransform{std::move(elements)};
            }
            return ArrayRemoveTransform{std::move(elements)};
        }
    }
    return decodeAt(v, 1);
}

// The inverse of decodeFieldValue(). A plain value returns at once; each transform becomes an
// object with a single "$" key, the only shape the decoder recognizes as a transform.
json::value encodeFieldValue(const FieldValue& f) {
    json::object o;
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

// Keeps the fields in the order the frame gives them. A JSON object holds each key once, so the
// result never names a field twice.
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
    // The key that names the operation also holds the path, as in {"delete": "rooms/a"}. The keys
    // are tried in the order set, update, delete, so an object with several of them is taken as
    // the first in that order and the others are ignored. "fields" is required for set and update
    // and not looked at for delete.
    if (o->contains("set")) {
        w.kind = WriteKind::Set;
        w.path = Path::parse(stringField(*o, "set"));
        w.fields = decodeFields(objectField(*o, "fields"));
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
    // Must come last: it needs the kind, path and fields together, and the checks above cover only
    // the JSON shape.
    validateWrite(w);
    return w;
}

json::object encodeWrite(const Write& w) {
    json::object o;
    switch (w.kind) {
    case WriteKind::Set:
        o.emplace("set", w.path.str());
        o.emplace("fields", encodeFields(w.fields));
        // Written even when false, though decodeWrite() also accepts a set without it.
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
    // Only "collection" is required. Each optional part that is absent leaves its member of the
    // query as constructed, and encodeQuery() relies on this by leaving such parts out.
    Query q;
    q.collection = Path::parse(stringField(o, "collection"));
    if (const json::value* where = o.if_contains("where")) {
        if (!where->is_array()) {
            bad("\"where\" must be an array of [field, op, value]");
        }
        for (const auto& f : where->get_array()) {
            const json::array* a = f.if_array();
            // The size is tested before the elements are indexed, and bad() does not return, so
            // the code below can use all three elements without further checks. The third may be
            // any JSON value at this point.
            if (!a || a->size() != 3 || !(*a)[0].is_string() || !(*a)[1].is_string()) {
                bad("each filter must be [field, op, value]");
            }
            Filter filter;
            filter.field = std::string((*a)[0].get_string());
            std::string_view op = (*a)[1].get_string();
            if (op == ">=") {
                filter.op = FilterOp::GreaterOrEqual;
            } else if (op == "<") {
                filter.op = FilterOp::Less;
            } else {
                bad("filter operator must be \">=\" or \"<\"");
            }
            // Uses decodeAt() and not decodeFieldValue(): a filter compares with a plain value, so
            // the write transforms have no meaning here. Depth 1 is the same start as for a
            // field's value.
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
        // The range is checked on the 64-bit number, before the cast. Cast first, 4294967297 would
        // become 1 and pass. Zero is refused; having no limit is expressed by leaving the key out.
        std::int64_t limit = intField(o, "limit");
        if (limit < 1 || limit > kMaxLimit) {
            bad("\"limit\" must be between 1 and " + std::to_string(kMaxLimit));
        }
        q.limit = static_cast<std::uint32_t>(limit);
    }
    validateQuery(q);
    return q;
}

// Gives the arrays decodeQuery() expects: a filter for names from "b" on, sorted downwards,
// becomes "where":[["name",">=","b"]] and "orderBy":["name","desc"]. An empty filter list writes
// no "where" at all.
json::object encodeQuery(const Query& q) {
    json::object o;
    o.emplace("collection", q.collection.str());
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

void putCredentials(json::object& o, const std::string& email, const std::string& password) {
    o.emplace("email", email);
    o.emplace("password", password);
}

} // namespace

std::string encodeRequest(const wire::Request& request) {
    json::object o;
    o.emplace("id", request.id);
    // The chain has no final else, so a body type without a branch still compiles and goes out
    // with no "op", which decodeRequest() refuses. A new operation therefore needs a branch here
    // and one there.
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
                // A profile field that is not set leaves its key out, and decodeRequest() then
                // does not touch it. A field that is set passes through nullableJson(), the
                // counterpart of the nullableString() used when decoding.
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
                // Sent only when true; without the key, decodeRequest() keeps the default of the
                // Listen struct.
                if (body.window) {
                    o.emplace("window", true);
                }
            } else if constexpr (std::is_same_v<T, wire::Unlisten>) {
                o.emplace("op", "unlisten");
                o.emplace("target", body.target);
            } else if constexpr (std::is_same_v<T, wire::LoadOlder>) {
                o.emplace("op", "loadOlder");
                o.emplace("target", body.target);
            } else if constexpr (std::is_same_v<T, wire::PushRegister>) {
                o.emplace("op", "pushRegister");
                o.emplace("installation", body.installation);
            }
        },
        request.body);
    return json::serialize(o);
}

// Failures fall into two stages, divided by the assignment to `id`. The frame [1,2] throws
// ProtocolViolation and leaves -1, while {"id":7,"op":"fly"} leaves 7 and throws invalid-argument,
// so the caller can answer request 7 with the error. Checks that concern a single operation belong
// after that assignment.
wire::Request decodeRequest(std::string_view frame, std::int64_t& id) {
    id = -1;
    // The parsed tree lives in this arena, so the arena is declared first and destroyed last.
    // Nothing in the returned request may point into the tree; strings are copied out of it.
    json::monotonic_resource arena;
    json::value v = parseFrame(frame, arena);
    json::object* o = v.if_object();
    if (!o) {
        throw ProtocolViolation("protocol", "a frame must be a JSON object");
    }
    const json::value* idValue = o->if_contains("id");
    // Refusing negative numbers keeps -1 free to mean "no id known". The parser stores 1.0 as a
    // double and integers above the signed 64-bit range as unsigned, so both fail is_int64().
    if (!idValue || !idValue->is_int64() || idValue->get_int64() < 0) {
        throw ProtocolViolation("protocol", "a request needs a non-negative integer \"id\"");
    }
    id = idValue->get_int64();

    wire::Request request;
    request.id = id;
    std::string op = stringField(*o, "op");
    if (op == "signUp") {
        // Braced initializers run from left to right, so when both fields are missing the error
        // names "email".
        request.body = wire::SignUp{stringField(*o, "email"), stringField(*o, "password")};
    } else if (op == "signIn") {
        request.body = wire::SignIn{stringField(*o, "email"), stringField(*o, "password")};
    } else if (op == "resume") {
        request.body = wire::Resume{stringField(*o, "token")};
    } else if (op == "updateProfile") {
        wire::UpdateProfile update;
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
        // The accepted characters are all single bytes, so size() equals the number of characters.
        // "a-1" passes; "a b" fails on the space.
        if (commit.batchId.empty() || commit.batchId.size() > 64 ||
            commit.batchId.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos) {
            bad("\"batch\" must be 1 to 64 characters of A-Z a-z 0-9 - _");
        }
        const json::array& writes = arrayField(*o, "writes");
        if (writes.empty()) {
            bad("a commit needs at least one write");
        }
        // Tested before any write is decoded, so an oversized batch costs no more than its
        // parsing. The code differs from bad()'s because the frame is well formed and only too
        // large.
        if (writes.size() > kMaxBatchWrites) {
            fail("resource-exhausted",
                 "a batch holds at most " + std::to_string(kMaxBatchWrites) + " writes");
        }
        commit.writes.reserve(writes.size());
        // Order is kept, and the first write that fails throws, so a commit is decoded whole or
        // not at all.
        for (const auto& w : writes) {
            commit.writes.push_back(decodeWrite(w));
        }
        request.body = std::move(commit);
    } else if (op == "listen") {
        // The target is read before the query, so a frame wrong in both reports the target.
        wire::Listen listen{intField(*o, "target"), decodeQuery(objectField(*o, "query"))};
        if (const json::value* w = o->if_contains("window")) {
            if (!w->is_bool()) {
                bad("\"window\" must be true or false");
            }
            listen.window = w->get_bool();
        }
        request.body = std::move(listen);
    } else if (op == "unlisten") {
        request.body = wire::Unlisten{intField(*o, "target")};
    } else if (op == "loadOlder") {
        request.body = wire::LoadOlder{intField(*o, "target")};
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

} // namespace lunvik::core::codec
