// The access table is at the end of this file: every path that may be read or written, with its rules.
#include "server/documents/rules.h"

#include "core/error.h"
#include "core/rooms.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lunvik::server {
namespace {

using core::Array;
using core::Map;
using core::Path;
using core::Value;

// ---- what a rule sees ----

// The ids that a pattern's {placeholders} matched, e.g. {room} -> "Genel".
class Params {
public:
    void bind(std::string_view name, std::string_view value) { _bound.emplace_back(name, value); }
    [[nodiscard]] std::string_view operator[](std::string_view name) const {
        for (const auto& [key, value] : _bound) {
            if (key == name) {
                return value;
            }
        }
        return {};
    }

private:
    std::vector<std::pair<std::string_view, std::string_view>> _bound;
};

struct ReadRequest {
    const Principal& who;
    const Params& params;
    const DocumentLookup& lookup;
};

struct WriteRequest {
    const Principal& who;
    const core::Write& write;
    const Map* before;
    const Map* after;
    const Params& params;
    const DocumentLookup& lookup;
    const FileHosts& fileHosts;
};

using ReadRule = Decision (*)(const ReadRequest&);
using WriteRule = Decision (*)(const WriteRequest&);

// ---- small facts about values and documents ----

// Same stored value, kind included: 1 and 1.0 are equal in the value order but a reader sees the
// difference, so a rule that says "unchanged" means this.
bool identical(const Value& a, const Value& b) {
    if (a.type() != b.type()) {
        return false;
    }
    if (const auto* x = a.asDouble()) {
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.asDouble());
    }
    if (const auto* x = a.asArray()) {
        const auto* y = b.asArray();
        return std::equal(x->begin(), x->end(), y->begin(), y->end(),
                          [](const Value& e, const Value& f) { return identical(e, f); });
    }
    if (const auto* x = a.asMap()) {
        const auto* y = b.asMap();
        return std::equal(x->begin(), x->end(), y->begin(), y->end(), [](const auto& e, const auto& f) {
            return e.first == f.first && identical(e.second, f.second);
        });
    }
    return a == b;
}

bool identical(const Value* a, const Value* b) {
    return a == nullptr || b == nullptr ? a == b : identical(*a, *b);
}

const Value* field(const Map* doc, std::string_view name) {
    return doc == nullptr ? nullptr : doc->find(name);
}

// Readers treat an absent, null or non-array field as an empty list.
Array listOf(const Map* doc, std::string_view name) {
    const Value* v = field(doc, name);
    const Array* list = v == nullptr ? nullptr : v->asArray();
    return list == nullptr ? Array{} : *list;
}

bool holds(const Array& list, const std::string& uid) {
    return std::any_of(list.begin(), list.end(), [&](const Value& v) { return identical(v, Value(uid)); });
}

bool holds(const Map* doc, std::string_view name, const std::string& uid) {
    return holds(listOf(doc, name), uid);
}

// What an array union of [uid] makes of the list.
Array withAppended(Array list, const std::string& uid) {
    if (!holds(list, uid)) {
        list.emplace_back(uid);
    }
    return list;
}

// What an array removal of [uid] makes of the list.
Array withRemoved(Array list, const std::string& uid) {
    std::erase_if(list, [&](const Value& v) { return identical(v, Value(uid)); });
    return list;
}

// Whether the field now holds exactly `expected`.
bool fieldIs(const Map* doc, std::string_view name, const Value& expected) {
    const Value* v = field(doc, name);
    return v != nullptr && identical(*v, expected);
}

bool isStringOrNull(const Value* v) {
    return v != nullptr && (v->isNull() || v->isString());
}

// The first field, in name order, that differs between the two documents (added, removed or changed)
// and is not one of `allowed`; empty when there is none.
std::string changedFieldOutside(const Map& before, const Map& after,
                                std::initializer_list<std::string_view> allowed) {
    auto check = [&](const Map& from, const Map& other) -> std::string {
        for (const auto& [name, value] : from) {
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() &&
                !identical(&value, other.find(name))) {
                return name;
            }
        }
        return {};
    };
    std::string changed = check(before, after);
    return changed.empty() ? check(after, before) : changed;
}

bool sameFields(const Map& doc, std::initializer_list<std::string_view> names) {
    return doc.size() == names.size() &&
           std::all_of(names.begin(), names.end(), [&](std::string_view name) { return doc.contains(name); });
}

// The write gives the field the server time, so nobody can back- or post-date it.
bool setsServerTime(const core::Write& write, std::string_view name) {
    return std::any_of(write.fields.begin(), write.fields.end(), [&](const auto& entry) {
        return entry.first == name && std::holds_alternative<core::ServerTimestampTransform>(entry.second);
    });
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Exactly what the file store hands out: http(s)://HOST/v1/files/ and the 64 lower-case hex digits
// of a download token, HOST one of `hosts`. Nothing else may follow or come between (a user@, a
// query, a fragment, a dot segment, an escape), so that every reader fetches from this server only.
bool isOwnDownloadUrl(const Value* v, const FileHosts& hosts) {
    const std::string* s = v == nullptr ? nullptr : v->asString();
    if (s == nullptr) {
        return false;
    }
    std::string_view rest = *s;
    bool schemed = false;
    for (std::string_view scheme : {"https://", "http://"}) {
        if (rest.size() >= scheme.size() && equalsNoCase(rest.substr(0, scheme.size()), scheme)) {
            rest.remove_prefix(scheme.size());
            schemed = true;
            break;
        }
    }
    const std::size_t slash = rest.find('/');
    if (!schemed || slash == std::string_view::npos) {
        return false;
    }
    const std::string_view host = rest.substr(0, slash);
    if (host.empty() || std::none_of(hosts.begin(), hosts.end(),
                                     [&](const std::string& h) { return equalsNoCase(h, host); })) {
        return false;
    }
    constexpr std::string_view kDownloads = "/v1/files/";
    const std::string_view path = rest.substr(slash);
    if (!path.starts_with(kDownloads)) {
        return false;
    }
    const std::string_view token = path.substr(kDownloads.size());
    return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A storage failure of the lookup goes on to the caller: it is no reason to refuse.
const Map* lookUp(const DocumentLookup& lookup, std::string_view collection, std::string_view id) {
    std::optional<Path> path;
    try {
        path = Path::fromSegments({std::string(collection), std::string(id)});
    } catch (const core::Error&) {
        return nullptr; // not a valid id: no such document
    }
    return lookup(*path);
}

using core::isPublicRoom;

// Public rooms are open to everybody signed in; a private room to its two members.
Decision roomAccess(const Principal& who, std::string_view room, const DocumentLookup& lookup) {
    if (isPublicRoom(room)) {
        return Decision::allow();
    }
    const Map* doc = lookUp(lookup, "rooms", room);
    if (doc == nullptr || !fieldIs(doc, "type", Value("private")) || !holds(doc, "members", who.uid)) {
        return Decision::deny("You are not a member of this room.");
    }
    return Decision::allow();
}

// ---- read rules (queries of the collection that holds the documents) ----

Decision anySignedIn(const ReadRequest&) {
    return Decision::allow();
}

Decision nobody(const ReadRequest&) {
    return Decision::deny("This collection cannot be listed.");
}

Decision roomMember(const ReadRequest& r) {
    return roomAccess(r.who, r.params["room"], r.lookup);
}

// ---- write rules ----

// Another person may touch my profile only to take the steps of a friendship with themselves.
// Whether every field the write names is a friendship step of the writer's own uid: joining
// `pending` or `friends`, leaving `sent`.
bool namesOnlyWriter(const core::Write& write, const std::string& me) {
    for (const auto& [name, value] : write.fields) {
        const Array* elements = nullptr;
        if (name == "pending" || name == "friends") {
            if (const auto* u = std::get_if<core::ArrayUnionTransform>(&value)) {
                elements = &u->elements;
            }
        } else if (name == "sent") {
            if (const auto* rm = std::get_if<core::ArrayRemoveTransform>(&value)) {
                elements = &rm->elements;
            }
        }
        if (elements == nullptr || elements->size() != 1 || !identical((*elements)[0], Value(me))) {
            return false;
        }
    }
    return true;
}

Decision friendshipStep(const WriteRequest& r) {
    const std::string& me = r.who.uid;
    if (r.before == nullptr) {
        return Decision::deny("Only its owner may create a profile.");
    }
    if (r.after == nullptr) {
        return Decision::deny("Only its owner may delete a profile.");
    }
    const Map& before = *r.before;
    const Map& after = *r.after;
    if (changedFieldOutside(before, after, {}).empty()) {
        // A repeat that changes nothing, as long as it names nobody but the writer: naming someone
        // else is refused even when they are on the list already.
        if (namesOnlyWriter(r.write, me)) {
            return Decision::allow();
        }
        return Decision::deny("You may only add yourself to another person's lists.");
    }
    // A friend request: the writer joins this person's incoming requests.
    if (changedFieldOutside(before, after, {"pending"}).empty()) {
        if (fieldIs(&after, "pending", Value(withAppended(listOf(&before, "pending"), me)))) {
            return Decision::allow();
        }
        return Decision::deny("You may only add yourself to another person's pending requests.");
    }
    // An acceptance: this person asked the writer (or they are friends already).
    if (changedFieldOutside(before, after, {"friends", "sent"}).empty()) {
        if (!holds(&before, "sent", me) && !holds(&before, "friends", me)) {
            return Decision::deny("This person has not sent you a friend request.");
        }
        if (fieldIs(&after, "friends", Value(withAppended(listOf(&before, "friends"), me))) &&
            fieldIs(&after, "sent", Value(withRemoved(listOf(&before, "sent"), me)))) {
            return Decision::allow();
        }
        return Decision::deny(
            "Accepting may only add you to their friends and take you out of their sent requests.");
    }
    if (std::string other = changedFieldOutside(before, after, {"pending", "friends", "sent"});
        !other.empty()) {
        return Decision::deny("You may not change \"" + other + "\" of another person's profile.");
    }
    return Decision::deny("A friend request and an acceptance cannot be written together.");
}

Decision ownerOrFriendshipStep(const WriteRequest& r) {
    if (r.params["uid"] == r.who.uid) {
        return Decision::allow();
    }
    return friendshipStep(r);
}

// The room of a pair, written by the one who accepts the other's request.
Decision privateRoomOfRequest(const WriteRequest& r) {
    const std::string& me = r.who.uid;
    if (isPublicRoom(r.params["room"])) {
        return Decision::deny("Public rooms have no document.");
    }
    if (r.write.kind != core::WriteKind::Set || r.after == nullptr) {
        return Decision::deny("A room may only be written as a whole set, never updated or deleted.");
    }
    const Map& after = *r.after;
    if (!sameFields(after, {"type", "members", "createdAt"})) {
        return Decision::deny("A room holds exactly the fields type, members and createdAt.");
    }
    if (!fieldIs(&after, "type", Value("private"))) {
        return Decision::deny("A room's type must be \"private\".");
    }
    const Array* members = after.find("members")->asArray();
    if (members == nullptr || members->size() != 2 || !(*members)[0].isString() ||
        !(*members)[1].isString()) {
        return Decision::deny("A room's members must be two uids.");
    }
    if (*(*members)[0].asString() != me) {
        return Decision::deny("You must be the first member of a room you write.");
    }
    const std::string& other = *(*members)[1].asString();
    if (other.empty() || r.params["room"] != core::privateRoomId(me, other)) {
        return Decision::deny("A room's id must be the pair id of its members.");
    }
    if (!setsServerTime(r.write, "createdAt")) {
        return Decision::deny("A room's createdAt must be the server time.");
    }
    if (r.before != nullptr) {
        const Array was = listOf(r.before, "members");
        const bool samePair =
            was.size() == 2 && ((identical(was[0], (*members)[0]) && identical(was[1], (*members)[1])) ||
                                (identical(was[0], (*members)[1]) && identical(was[1], (*members)[0])));
        if (!samePair) {
            return Decision::deny("A room's members cannot be changed.");
        }
    }
    const Map* otherProfile = lookUp(r.lookup, "users", other);
    if (!holds(otherProfile, "sent", me) && !holds(otherProfile, "friends", me)) {
        return Decision::deny("This person has not sent you a friend request.");
    }
    return Decision::allow();
}

Decision newMessage(const WriteRequest& r) {
    const Principal& who = r.who;
    const Map& after = *r.after;
    if (r.write.kind != core::WriteKind::Set) {
        return Decision::deny("A message is created by a set.");
    }
    if (!sameFields(after, {"text", "imageUrl", "fileUrl", "fileName", "uid", "user", "photoURL", "timestamp",
                            "seenBy"})) {
        return Decision::deny(
            "A message holds exactly the fields text, imageUrl, fileUrl, fileName, uid, user, "
            "photoURL, timestamp and seenBy.");
    }
    if (!isStringOrNull(after.find("text")) || !isStringOrNull(after.find("fileName"))) {
        return Decision::deny("A message's text and fileName must be strings or null.");
    }
    for (std::string_view link : {"imageUrl", "fileUrl"}) {
        const Value* v = after.find(link);
        if (!v->isNull() && !isOwnDownloadUrl(v, r.fileHosts)) {
            return Decision::deny("A message's " + std::string(link) +
                                  " must be null or a download URL of this server's file store.");
        }
    }
    if (!fieldIs(&after, "uid", Value(who.uid))) {
        return Decision::deny("A message's uid must be yours.");
    }
    const std::optional<std::string>& name = who.displayName ? who.displayName : who.email;
    if (!fieldIs(&after, "user", name ? Value(*name) : Value())) {
        return Decision::deny("A message's user must be your display name, or your e-mail without one.");
    }
    if (!fieldIs(&after, "photoURL", who.photoURL ? Value(*who.photoURL) : Value())) {
        return Decision::deny("A message's photoURL must be your own.");
    }
    if (!setsServerTime(r.write, "timestamp")) {
        return Decision::deny("A message's timestamp must be the server time.");
    }
    if (!fieldIs(&after, "seenBy", Value(Array{Value(who.uid)}))) {
        return Decision::deny("A new message must be seen by its sender alone.");
    }
    return Decision::allow();
}

// By effect: the sender may change the text; anybody may add themselves to seenBy.
Decision changedMessage(const WriteRequest& r) {
    const std::string& me = r.who.uid;
    const Map& before = *r.before;
    const Map& after = *r.after;
    if (std::string other = changedFieldOutside(before, after, {"text", "seenBy"}); !other.empty()) {
        return Decision::deny("Only a message's text and seenBy may change, not \"" + other + "\".");
    }
    if (!identical(before.find("text"), after.find("text"))) {
        if (!fieldIs(&before, "uid", Value(me))) {
            return Decision::deny("Only its sender may edit a message.");
        }
        if (!isStringOrNull(after.find("text"))) {
            return Decision::deny("A message's text must be a string or null.");
        }
    }
    if (!identical(before.find("seenBy"), after.find("seenBy")) &&
        !fieldIs(&after, "seenBy", Value(withAppended(listOf(&before, "seenBy"), me)))) {
        return Decision::deny("You may only add yourself to a message's seenBy.");
    }
    return Decision::allow();
}

Decision messageWrite(const WriteRequest& r) {
    if (Decision access = roomAccess(r.who, r.params["room"], r.lookup); !access.allowed) {
        return access;
    }
    if (r.after == nullptr) {
        if (r.before != nullptr && !fieldIs(r.before, "uid", Value(r.who.uid))) {
            return Decision::deny("Only its sender may delete a message.");
        }
        return Decision::allow();
    }
    return r.before == nullptr ? newMessage(r) : changedMessage(r);
}

// ---- the table: every path that may be read or written; anything else is refused ----

struct Rule {
    std::string_view pattern; // segments; {name} matches any one id
    ReadRule read;            // a query of the collection holding these documents
    WriteRule write;
};

// Profiles are public to the signed-in; their owner writes them, others only take friendship steps.
// Room documents exist for private rooms only and are never listed: a listing would show other pairs.
// Messages are open to the room: public rooms to all, a private room to its two members.
// clang-format off
constexpr std::array kRules = {
    //   path                           query of its collection  write
    Rule{"users/{uid}",                 anySignedIn,             ownerOrFriendshipStep},
    Rule{"rooms/{room}",                nobody,                  privateRoomOfRequest},
    Rule{"rooms/{room}/messages/{id}",  roomMember,              messageWrite},
};
// clang-format on

// Matches the first `segments.size()` segments of the pattern, which must have `segments.size() + extra`.
bool matchPattern(std::string_view pattern, const std::vector<std::string>& segments, std::size_t extra,
                  Params& params) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t slash = pattern.find('/', start);
        parts.push_back(pattern.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    if (parts.size() != segments.size() + extra) {
        return false;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string_view part = parts[i];
        if (part.starts_with('{') && part.ends_with('}')) {
            params.bind(part.substr(1, part.size() - 2), segments[i]);
        } else if (part != segments[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

Decision checkWrite(const Principal& writer, const core::Write& write, const core::Map* before,
                    const core::Map* after, const DocumentLookup& lookup, const FileHosts& fileHosts) {
    if (writer.uid.empty()) {
        return Decision::deny("Sign in first.");
    }
    for (const Rule& rule : kRules) {
        Params params;
        if (matchPattern(rule.pattern, write.path.segments(), 0, params)) {
            return rule.write({writer, write, before, after, params, lookup, fileHosts});
        }
    }
    return Decision::deny("Writing " + write.path.str() + " is not allowed.");
}

Decision checkQuery(const Principal& reader, const core::Query& query, const DocumentLookup& lookup) {
    if (reader.uid.empty()) {
        return Decision::deny("Sign in first.");
    }
    for (const Rule& rule : kRules) {
        Params params;
        if (matchPattern(rule.pattern, query.collection.segments(), 1, params)) {
            return rule.read({reader, params, lookup});
        }
    }
    return Decision::deny("Reading " + query.collection.str() + " is not allowed.");
}

} // namespace lunvik::server
