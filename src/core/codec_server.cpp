/*
 * Writes replies and events as JSON text and reads them back into a wire::ServerFrame. Small
 * frames are built as a JSON tree and serialized; snapshots and changes are appended straight to a
 * string. Changes and push frames are split into a shared body and a short envelope holding the
 * target or token, so one body can serve many receivers. decodeServerFrame() tries readSnapshot()
 * first for snapshots, then parses a tree and tells events from replies by the "event" key. The
 * literal text in the writers and the keys in the decoder must change together.
 */
#include "core/codec_detail.h"
#include "core/error.h"
#include "core/value_tree.h"

namespace lunvik::core::codec {
namespace {

using namespace detail;

// ---- accounts ----

json::object encodeUser(const wire::SessionUser& u) {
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
    // field() refuses a missing key, so a user without an email must be sent with null.
    // encodeUser() therefore writes all four keys every time.
    u.email = nullableString(field(o, "email"), "email");
    u.displayName = nullableString(field(o, "displayName"), "displayName");
    u.photoURL = nullableString(field(o, "photoURL"), "photoURL");
    return u;
}

Document decodeDocument(const json::object& o) {
    Document d;
    d.id = stringField(o, "id");
    // The map is held as shared and const, so copies of the document share one map and none of
    // them can alter it.
    d.data = std::make_shared<const Map>(decodeMap(field(o, "data")));
    d.seq = uintField(o, "seq");
    return d;
}

json::object encodeFailure(const wire::Failure& f) {
    json::object e;
    e.emplace("code", f.code);
    e.emplace("message", f.message);
    if (f.details) {
        e.emplace("details", *f.details);
    }
    return e;
}

wire::Failure decodeFailure(const json::object& e) {
    wire::Failure f;
    f.code = stringField(e, "code");
    f.message = stringField(e, "message");
    // More lenient than the two fields above: details of another type are dropped, so the code and
    // message still reach the caller.
    if (const json::value* d = e.if_contains("details"); d && d->is_string()) {
        f.details = std::string(d->get_string());
    }
    return f;
}

} // namespace

std::string encodeReply(const wire::Reply& reply) {
    json::object o;
    o.emplace("id", reply.id);
    // A reply carries either "error" or "result", never both.
    if (const auto* failure = std::get_if<wire::Failure>(&reply.outcome)) {
        o.emplace("error", encodeFailure(*failure));
        return json::serialize(o);
    }
    json::object result;
    // EmptyResult has no branch and so yields "result":{}, which decodeServerFrame() turns back
    // into EmptyResult. The decoder recognizes the other results by the keys written here.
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
            } else if constexpr (std::is_same_v<T, wire::WindowResult>) {
                result.emplace("older", body.older);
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
    // The comma depends on `docs` holding nothing but documents written by earlier calls; an
    // opening bracket put there first would be followed by a stray comma.
    if (!docs.empty()) {
        docs += ',';
    }
    writeDocument(docs, d);
}

std::string snapshotFrame(std::int64_t target, std::uint64_t seq, bool more, std::string_view docs) {
    std::string out;
    // The fixed text takes 59 characters when "more" is included, which leaves 37 for the two
    // numbers. Longer numbers only cost a reallocation.
    out.reserve(docs.size() + 96);
    // decodeServerFrame() looks for exactly this beginning, spacing included. A different key
    // order would still be valid JSON but would send every snapshot through the general parser.
    out += "{\"event\":\"snapshot\",\"target\":";
    writeNumber(out, target);
    out += ",\"seq\":";
    writeNumber(out, seq);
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

std::string encodeSnapshotPart(std::int64_t target, std::uint64_t seq, const std::vector<Document>& docs,
                               std::size_t& next, std::size_t partBytes) {
    std::string part;
    // The empty test lets a document larger than partBytes through; without it `next` would never
    // move and a caller looping over the parts would not finish. The size is tested before each
    // document, so a part can exceed the limit by its last one. With partBytes 1000 and five
    // documents of 600 bytes, a part stops at 1201 bytes with its comma, and the parts hold 2, 2
    // and 1.
    while (next < docs.size() && (part.empty() || part.size() < partBytes)) {
        appendDocument(part, docs[next++]);
    }
    // `next` has already moved past this part, so "more" is left out exactly when the last
    // document has been written.
    return snapshotFrame(target, seq, next < docs.size(), part);
}

std::string encodeTargetError(const wire::TargetErrorEvent& event) {
    json::object o;
    o.emplace("event", "targetError");
    o.emplace("target", event.target);
    o.emplace("error", encodeFailure(event.failure));
    return json::serialize(o);
}

// For sequence 7 and one removal at index 2 the body is
// "seq":7,"changes":[{"type":"removed","oldIndex":2,"id":"a"}]}. With target 3,
// appendChangesFrame() puts {"event":"changes","target":3, in front of it.
std::string encodeChangesBody(std::uint64_t seq, const std::vector<Change>& changes,
                              const WrittenMaps* written) {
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
        // Each kind carries only the indexes that apply to it: an added document has no old place
        // and a removed one no new place. decodeServerFrame() requires the same fields for each
        // kind.
        switch (c.type) {
        case ChangeType::Added:
            out += "{\"type\":\"added\",\"newIndex\":";
            writeNumber(out, c.newIndex);
            out += ",\"doc\":";
            writeDocument(out, c.doc, written);
            break;
        case ChangeType::Modified:
            out += "{\"type\":\"modified\",\"oldIndex\":";
            writeNumber(out, c.oldIndex);
            out += ",\"newIndex\":";
            writeNumber(out, c.newIndex);
            out += ",\"doc\":";
            writeDocument(out, c.doc, written);
            break;
        case ChangeType::Removed:
            out += "{\"type\":\"removed\",\"oldIndex\":";
            writeNumber(out, c.oldIndex);
            out += ",\"id\":";
            writeString(out, c.doc.id);
            break;
        }
        out += '}';
    }
    // Closes the array and also the frame's own object, which appendChangesFrame() opens.
    out += "]}";
    return out;
}

std::string changesFrame(std::int64_t target, std::string_view body) {
    std::string out;
    appendChangesFrame(out, target, body);
    return out;
}

// Appends without clearing `out`, so several frames can be gathered in one buffer. `body` must
// come from encodeChangesBody(), since it brings the closing brace.
void appendChangesFrame(std::string& out, std::int64_t target, std::string_view body) {
    out += "{\"event\":\"changes\",\"target\":";
    writeNumber(out, target);
    out += ',';
    out += body;
}

namespace {

// A missing key and null both give an empty optional; any other type that is not a string is
// refused.
std::optional<std::string> optionalString(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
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
    // Whether there is a notification depends on the key, not on its contents: {} gives one with
    // neither title nor body, while null or no key gives none.
    if (const json::value* n = o.if_contains("notification"); n && !n->is_null()) {
        if (!n->is_object()) {
            bad("\"notification\" must be an object");
        }
        m.notification = wire::PushNotification{optionalString(n->get_object(), "title"),
                                                optionalString(n->get_object(), "body")};
    }
    if (const json::value* d = o.if_contains("data"); d && !d->is_null()) {
        if (!d->is_object()) {
            bad("\"data\" must be an object");
        }
        for (const auto& [key, value] : d->get_object()) {
            if (!value.is_string()) {
                bad("push data values must be strings");
            }
            m.data.emplace(std::string(key), std::string(value.get_string()));
        }
    }
    return m;
}

} // namespace

std::string encodePushBody(const wire::PushMessage& m) {
    json::object message;
    message.emplace("messageId", m.messageId);
    message.emplace("sentTime", m.sentTime);
    if (const auto& n = m.notification) {
        json::object notification;
        if (n->title) {
            notification.emplace("title", *n->title);
        }
        if (n->body) {
            notification.emplace("body", *n->body);
        }
        // Added even when empty, so that a notification without text is not decoded as no
        // notification. Empty data can be left out below because a missing "data" decodes to an
        // empty map.
        message.emplace("notification", std::move(notification));
    }
    if (!m.data.empty()) {
        json::object data;
        for (const auto& [key, value] : m.data) {
            data.emplace(key, value);
        }
        message.emplace("data", std::move(data));
    }
    // Without the opening brace and the token: appendPushFrame() supplies them.
    std::string out = "\"message\":";
    out += json::serialize(message);
    // This brace ends the whole frame; serialize() has already closed the message object.
    out += '}';
    return out;
}

void appendPushFrame(std::string& out, std::string_view token, std::string_view body) {
    out += "{\"event\":\"push\",\"token\":\"";
    // Copied between the quotes as it is, because escaping is skipped here: a quote or backslash
    // in the token would break the frame. encodePushEvent() is the form for other tokens.
    out += token;
    out += "\",";
    out += body;
}

std::string encodePushEvent(const wire::PushEvent& event) {
    // Any token here, so escaped as JSON.
    std::string out = "{\"event\":\"push\",\"token\":";
    out += json::serialize(json::value(event.token));
    out += ',';
    out += encodePushBody(event.message);
    return out;
}

wire::ServerFrame decodeServerFrame(std::string_view frame) {
    // The server writes snapshots, the one large frame, in this form.
    if (frame.starts_with("{\"event\":\"snapshot\",")) {
        // An empty result is not an error: the same frame is then parsed as a tree below, which
        // also handles snapshots with other spacing or key order.
        if (std::optional<wire::SnapshotEvent> s = readSnapshot(frame)) {
            // Without the move, the whole list of documents would be copied into the returned
            // frame.
            return std::move(*s);
        }
    }
    json::monotonic_resource arena;
    json::value v = parseFrame(frame, arena);
    const json::object* o = v.if_object();
    if (!o) {
        bad("a server frame must be a JSON object");
    }
    // Has to be tested before "error": a targetError event carries that key too and would
    // otherwise be read as a failed reply.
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
                    // A removal brings only the id, so the rest of `doc` stays as constructed and
                    // must not be read as the document's last contents.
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
    if (const json::value* e = o->if_contains("error")) {
        if (!e->is_object()) {
            bad("\"error\" must be an object");
        }
        reply.outcome = decodeFailure(e->get_object());
        return reply;
    }
    const json::object& result = objectField(*o, "result");
    // The frame does not name the kind of result, so it is inferred from the keys, in this order.
    // A new result needs a key that no earlier branch tests; one with no known key ends up as
    // EmptyResult rather than as an error.
    if (result.contains("user")) {
        wire::AuthResult auth;
        auth.user = decodeUser(objectField(result, "user"));
        // The token is optional, and one that is not a string is treated as missing.
        if (const json::value* t = result.if_contains("token"); t && t->is_string()) {
            auth.token = std::string(t->get_string());
        }
        reply.outcome = wire::ResultBody(std::move(auth));
    } else if (result.contains("pushToken")) {
        reply.outcome = wire::ResultBody(wire::PushRegistration{stringField(result, "pushToken")});
    } else if (const json::value* older = result.if_contains("older")) {
        if (!older->is_bool()) {
            bad("\"older\" must be true or false");
        }
        reply.outcome = wire::ResultBody(wire::WindowResult{older->get_bool()});
    } else if (result.contains("seq")) {
        // The time arrives wrapped, as in {"$ts":[10,5]}; the wrapper is taken off here because
        // decodeTimestamp() is given the inner pair.
        const json::object& time = objectField(result, "time");
        reply.outcome = wire::ResultBody(
            wire::CommitResult{uintField(result, "seq"), decodeTimestamp(field(time, "$ts"))});
    } else {
        reply.outcome = wire::ResultBody(wire::EmptyResult{});
    }
    return reply;
}

} // namespace lunvik::core::codec
