#include "core/error.h"
#include "server/documents/rules.h"

#include <cctype>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using lunvik::core::Array;
using lunvik::core::FieldWrites;
using lunvik::core::Map;
using lunvik::core::Path;
using lunvik::core::Value;
using lunvik::core::Write;
using lunvik::core::WriteKind;
using lunvik::server::Decision;
using lunvik::server::Principal;

const lunvik::core::Timestamp kCommitTime{1'700'000'000, 0};

// Where the server's download URLs point for the writers of these tests.
const lunvik::server::FileHosts kFileHosts = {"127.0.0.1:8765", "localhost:8765"};
const std::string kToken = "9f0c3e5a7b1d2f4e6a8c0b2d4f6e8a0c1b3d5f7e9a1c3e5b7d9f1a3c5e7b9d1f";
const std::string kImage = "http://127.0.0.1:8765/v1/files/" + kToken;

const Principal alice{"alice", "alice@example.com", "Alice", "https://img.example/alice.png"};
const Principal bob{"bob", "bob@example.com", "Bob", std::nullopt};
const Principal carol{"carol", "carol@example.com", std::nullopt, std::nullopt}; // no display name
const Principal dave{"dave", "dave@example.com", "Dave", std::nullopt};
const Principal ghost{"ghost", std::nullopt, std::nullopt, std::nullopt}; // neither name nor e-mail

// ---- writes as the client makes them ----

lunvik::core::FieldValue serverTime() {
    return lunvik::core::ServerTimestampTransform{};
}
lunvik::core::FieldValue unionOf(Array elements) {
    return lunvik::core::ArrayUnionTransform{std::move(elements)};
}
lunvik::core::FieldValue removeOf(Array elements) {
    return lunvik::core::ArrayRemoveTransform{std::move(elements)};
}

Write set(const std::string& path, FieldWrites fields, bool merge = true) {
    return Write{WriteKind::Set, Path::parse(path), std::move(fields), merge};
}
Write update(const std::string& path, FieldWrites fields) {
    return Write{WriteKind::Update, Path::parse(path), std::move(fields), false};
}
Write remove(const std::string& path) {
    return Write{WriteKind::Delete, Path::parse(path), {}, false};
}

Value orNull(const std::optional<std::string>& s) {
    return s ? Value(*s) : Value();
}

std::string pairId(const std::string& a, const std::string& b) {
    return a < b ? a + "_" + b : b + "_" + a;
}

Write registration(const Principal& me) {
    return set("users/" + me.uid, {{"email", orNull(me.email)},
                                   {"displayName", orNull(me.displayName)},
                                   {"photoURL", orNull(me.photoURL)},
                                   {"friends", Value(Array{})},
                                   {"pending", Value(Array{})},
                                   {"sent", Value(Array{})},
                                   {"tokens", Value(Array{})},
                                   {"createdAt", serverTime()}});
}

Write pushToken(const Principal& me, const std::string& token) {
    return set("users/" + me.uid, {{"tokens", unionOf({token})}});
}

std::vector<Write> friendRequest(const Principal& me, const std::string& other) {
    return {set("users/" + me.uid, {{"sent", unionOf({other})}}),
            set("users/" + other, {{"pending", unionOf({me.uid})}})};
}

Write acceptRoom(const Principal& me, const std::string& other) {
    return set(
        "rooms/" + pairId(me.uid, other),
        {{"type", Value("private")}, {"members", Value(Array{me.uid, other})}, {"createdAt", serverTime()}});
}

std::vector<Write> acceptBatch(const Principal& me, const std::string& other) {
    return {set("users/" + me.uid, {{"friends", unionOf({other})}, {"pending", removeOf({other})}}),
            set("users/" + other, {{"friends", unionOf({me.uid})}, {"sent", removeOf({me.uid})}})};
}

struct Content {
    Value text, imageUrl, fileUrl, fileName;
};

// The nine fields of a new message as the client writes them.
FieldWrites messageFields(const Principal& sender, const Content& content) {
    return {{"text", content.text},
            {"imageUrl", content.imageUrl},
            {"fileUrl", content.fileUrl},
            {"fileName", content.fileName},
            {"uid", Value(sender.uid)},
            {"user", sender.displayName ? Value(*sender.displayName) : orNull(sender.email)},
            {"photoURL", orNull(sender.photoURL)},
            {"timestamp", serverTime()},
            {"seenBy", Value(Array{sender.uid})}};
}

FieldWrites with(FieldWrites fields, const std::string& name, lunvik::core::FieldValue value) {
    for (auto& [key, v] : fields) {
        if (key == name) {
            v = std::move(value);
            return fields;
        }
    }
    fields.emplace_back(name, std::move(value));
    return fields;
}

FieldWrites without(FieldWrites fields, const std::string& name) {
    std::erase_if(fields, [&](const auto& entry) { return entry.first == name; });
    return fields;
}

FieldWrites asFields(const Map& doc) {
    FieldWrites fields;
    for (const auto& [name, value] : doc) {
        fields.emplace_back(name, value);
    }
    return fields;
}

Write addMessage(const std::string& room, const std::string& id, FieldWrites fields) {
    return set("rooms/" + room + "/messages/" + id, std::move(fields), false);
}

Write addText(const std::string& room, const Principal& sender, const std::string& text) {
    return addMessage(room, "new1", messageFields(sender, {text, nullptr, nullptr, nullptr}));
}

Write markSeen(const std::string& message, const std::string& uid) {
    return update(message, {{"seenBy", unionOf({uid})}});
}

// A test name from a case's description.
std::string testName(const std::string& description) {
    std::string name;
    bool upper = true;
    for (char c : description) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// ---- a small database that checks and applies commits as the server does ----

Map profile(const Principal& p, Array friends, Array pending, Array sent) {
    return Map{{"email", orNull(p.email)},       {"displayName", orNull(p.displayName)},
               {"photoURL", orNull(p.photoURL)}, {"friends", std::move(friends)},
               {"pending", std::move(pending)},  {"sent", std::move(sent)},
               {"tokens", Array{"t-" + p.uid}},  {"createdAt", kCommitTime}};
}

Map storedMessage(const Principal& sender, Value text) {
    return Map{{"text", std::move(text)},
               {"imageUrl", nullptr},
               {"fileUrl", nullptr},
               {"fileName", nullptr},
               {"uid", sender.uid},
               {"user", sender.displayName ? Value(*sender.displayName) : orNull(sender.email)},
               {"photoURL", orNull(sender.photoURL)},
               {"timestamp", lunvik::core::Timestamp{1'600'000'000, 0}},
               {"seenBy", Array{sender.uid}}};
}

Map with(Map doc, const std::string& name, Value value) {
    doc.set(name, std::move(value));
    return doc;
}

const std::string kBobsMessage = "rooms/Genel/messages/m1";
// From before messages could link only to this server: kept, and not checked again.
const std::string kBobsOldImage = "rooms/Genel/messages/old";
const std::string kCarolsPrivateMessage = "rooms/alice_carol/messages/p1";

// Alice and Carol are friends with their room; Bob asked Alice and Carol; Dave knows nobody.
std::map<std::string, Map> seeded() {
    return {
        {"users/alice", profile(alice, {"carol"}, {"bob"}, {})},
        {"users/bob", profile(bob, {}, {}, {"alice", "carol"})},
        {"users/carol", profile(carol, {"alice"}, {"bob"}, {})},
        {"users/dave", profile(dave, {}, {}, {})},
        {"rooms/alice_carol",
         Map{{"type", "private"}, {"members", Array{"carol", "alice"}}, {"createdAt", kCommitTime}}},
        {kBobsMessage, storedMessage(bob, "merhaba")},
        {kBobsOldImage, with(storedMessage(bob, nullptr), "imageUrl", Value("https://img.example/kedi.png"))},
        {kCarolsPrivateMessage, storedMessage(carol, "selam")},
    };
}

class Database {
public:
    std::map<std::string, Map> docs = seeded();

    [[nodiscard]] lunvik::server::DocumentLookup lookup() const {
        return [this](const Path& path) -> const Map* {
            auto it = docs.find(path.str());
            return it == docs.end() ? nullptr : &it->second;
        };
    }

    // Each write is checked against the state the earlier ones left; all or nothing.
    Decision commit(const Principal& who, const std::vector<Write>& writes) {
        std::map<std::string, Map> saved = docs;
        for (const Write& write : writes) {
            std::optional<Map> before;
            if (auto it = docs.find(write.path.str()); it != docs.end()) {
                before = it->second;
            }
            std::optional<Map> after = lunvik::core::applyWrite(before, write, Value(kCommitTime));
            Decision decision = lunvik::server::checkWrite(who, write, before ? &*before : nullptr,
                                                           after ? &*after : nullptr, lookup(), kFileHosts);
            if (!decision.allowed) {
                docs = std::move(saved);
                return decision;
            }
            if (after) {
                docs[write.path.str()] = std::move(*after);
            } else {
                docs.erase(write.path.str());
            }
        }
        return Decision::allow();
    }

    [[nodiscard]] Decision query(const Principal& who, lunvik::core::Query query) const {
        return lunvik::server::checkQuery(who, query, lookup());
    }
};

// ---- what the client does must pass ----

struct Step {
    Principal who;
    std::vector<Write> writes;
};

struct FlowCase {
    std::string name;
    std::vector<Step> steps;
};

const std::vector<FlowCase> kClientFlows = {
    {"registration creates the profile", {{ghost, {registration(ghost)}}}},
    {"registration over an existing profile", {{alice, {registration(alice)}}}},
    {"push token on a missing and on an existing profile",
     {{ghost, {pushToken(ghost, "t1")}},
      {ghost, {pushToken(ghost, "t1")}},
      {alice, {pushToken(alice, "t2")}}}},
    {"push token before registration", {{ghost, {pushToken(ghost, "t1")}}, {ghost, {registration(ghost)}}}},
    {"friend request and its repeat",
     {{alice, friendRequest(alice, "dave")}, {alice, friendRequest(alice, "dave")}}},
    {"request when the other asked already", {{alice, friendRequest(alice, "bob")}}},
    {"request to a profile whose pending is null",
     {{dave, {set("users/dave", {{"pending", Value(nullptr)}})}}, {alice, friendRequest(alice, "dave")}}},
    {"acceptance and its repeat",
     {{alice, {acceptRoom(alice, "bob")}},
      {alice, acceptBatch(alice, "bob")},
      {alice, {acceptRoom(alice, "bob")}},
      {alice, acceptBatch(alice, "bob")}}},
    {"acceptance by the later uid: members need not be in id order",
     {{carol, {acceptRoom(carol, "bob")}}, {carol, acceptBatch(carol, "bob")}}},
    {"the other member may repeat the room write", {{alice, {acceptRoom(alice, "carol")}}}},
    {"a whole friendship, then talking in its room",
     {{alice, friendRequest(alice, "dave")},
      {dave, {acceptRoom(dave, "alice")}},
      {dave, acceptBatch(dave, "alice")},
      {dave, {addText("alice_dave", dave, "hi")}},
      {alice, {markSeen("rooms/alice_dave/messages/new1", "alice")}},
      {alice, {addMessage("alice_dave", "new2", messageFields(alice, {"hey", nullptr, nullptr, nullptr}))}}}},
    {"text message in each public room",
     {{alice, {addText("Genel", alice, "merhaba")}},
      {alice, {addText("Oyun", alice, "gg")}},
      {alice, {addText("Arkadaşlar", alice, "selam")}}}},
    {"image message",
     {{alice, {addMessage("Genel", "i1", messageFields(alice, {nullptr, kImage, nullptr, nullptr}))}}}},
    {"image URL with an upper-case scheme and host, over https",
     {{alice,
       {addMessage("Genel", "i1",
                   messageFields(
                       alice, {nullptr, "HTTPS://LOCALHOST:8765/v1/files/" + kToken, nullptr, nullptr}))}}}},
    {"file message",
     {{alice, {addMessage("Genel", "f1", messageFields(alice, {nullptr, nullptr, kImage, "rapor.pdf"}))}}}},
    {"an old message linking elsewhere is edited and seen",
     {{bob, {update(kBobsOldImage, {{"text", Value("eski resim")}})}},
      {alice, {markSeen(kBobsOldImage, "alice")}}}},
    {"message from a user without a display name carries the e-mail",
     {{carol, {addText("Genel", carol, "hi")}}}},
    {"message from a user with neither name nor e-mail", {{ghost, {addText("Genel", ghost, "hi")}}}},
    {"message in a private room by each member",
     {{alice, {addText("alice_carol", alice, "a")}},
      {carol, {addMessage("alice_carol", "new2", messageFields(carol, {"c", nullptr, nullptr, nullptr}))}}}},
    {"being seen by another reader, twice",
     {{alice, {markSeen(kBobsMessage, "alice")}}, {alice, {markSeen(kBobsMessage, "alice")}}}},
    {"being seen in a private room", {{alice, {markSeen(kCarolsPrivateMessage, "alice")}}}},
    {"sender edits the text, also to empty",
     {{bob, {update(kBobsMessage, {{"text", Value("düzeltildi")}})}},
      {bob, {update(kBobsMessage, {{"text", Value("")}})}},
      {bob, {update(kBobsMessage, {{"text", Value("")}})}}}},
    {"sender edits after others have seen it",
     {{alice, {markSeen(kBobsMessage, "alice")}}, {bob, {update(kBobsMessage, {{"text", Value("yeni")}})}}}},
    {"editing an image message adds text",
     {{alice, {addMessage("Genel", "i1", messageFields(alice, {nullptr, kImage, nullptr, nullptr}))}},
      {alice, {update("rooms/Genel/messages/i1", {{"text", Value("bak")}})}}}},
    {"sender deletes, and a repeated delete", {{bob, {remove(kBobsMessage)}}, {bob, {remove(kBobsMessage)}}}},
    {"sender deletes in a private room", {{carol, {remove(kCarolsPrivateMessage)}}}},
    {"owner deletes their own profile", {{dave, {remove("users/dave")}}}},
};

class ClientFlowTest : public testing::TestWithParam<FlowCase> {};

TEST_P(ClientFlowTest, EveryStepIsAllowed) {
    Database db;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        Decision decision = db.commit(step.who, step.writes);
        EXPECT_TRUE(decision.allowed) << "step " << i << " by " << step.who.uid << ": " << decision.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ClientFlowTest, testing::ValuesIn(kClientFlows),
                         [](const auto& info) { return testName(info.param.name); });

// ---- everything else is refused, with a reason, and nothing is applied ----

struct RefusedCase {
    std::string name;
    Principal who;
    std::vector<Write> writes;
    std::string reasonHas; // a word the reason must hold
};

FieldWrites alicesText() {
    return messageFields(alice, {"hi", nullptr, nullptr, nullptr});
}

const std::vector<RefusedCase> kRefused = {
    // impersonation in a new message
    {"someone else's uid", alice, {addMessage("Genel", "x", with(alicesText(), "uid", Value("bob")))}, "uid"},
    {"a name that is not the display name",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "user", Value("Bob")))},
     "user"},
    {"the e-mail while a display name is set",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "user", Value("alice@example.com")))},
     "user"},
    {"null name for a user with an e-mail",
     carol,
     {addMessage("Genel", "x",
                 with(messageFields(carol, {"hi", nullptr, nullptr, nullptr}), "user", Value(nullptr)))},
     "user"},
    {"someone else's photo",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "photoURL", Value("https://img.example/bob.png")))},
     "photoURL"},
    {"no photo for a user with one",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "photoURL", Value(nullptr)))},
     "photoURL"},
    {"seen by someone else too",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "seenBy", Value(Array{"alice", "bob"})))},
     "seen"},
    {"seen by nobody",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "seenBy", Value(Array{})))},
     "seen"},
    {"a chosen timestamp",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "timestamp", Value(kCommitTime)))},
     "server time"},
    // shape of a new message
    {"an extra field", alice, {addMessage("Genel", "x", with(alicesText(), "likes", Value(0)))}, "exactly"},
    {"a missing field", alice, {addMessage("Genel", "x", without(alicesText(), "fileName"))}, "exactly"},
    {"a text that is not a string",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "text", Value(5)))},
     "text"},
    {"a javascript: image",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value("javascript:alert(1)")))},
     "imageUrl"},
    {"a file: link",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "fileUrl", Value("file:///etc/passwd")))},
     "fileUrl"},
    {"an image URL that only contains http",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value("data:x;http://a")))},
     "imageUrl"},
    // links: only this server's download URLs
    {"an image on another host",
     alice,
     {addMessage("Genel", "x",
                 with(alicesText(), "imageUrl", Value("https://img.example/v1/files/" + kToken)))},
     "download URL of this server"},
    {"a file on another host",
     alice,
     {addMessage("Genel", "x",
                 with(alicesText(), "fileUrl", Value("http://files.example/v1/files/" + kToken)))},
     "download URL of this server"},
    {"this server's address on another port",
     alice,
     {addMessage("Genel", "x",
                 with(alicesText(), "imageUrl", Value("http://127.0.0.1:8766/v1/files/" + kToken)))},
     "download URL of this server"},
    {"this server's address without its port",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value("http://127.0.0.1/v1/files/" + kToken)))},
     "download URL of this server"},
    {"a user before this server's host",
     alice,
     {addMessage("Genel", "x",
                 with(alicesText(), "imageUrl", Value("http://me@127.0.0.1:8765/v1/files/" + kToken)))},
     "download URL of this server"},
    {"this server's host as the user of another",
     alice,
     {addMessage(
         "Genel", "x",
         with(alicesText(), "imageUrl", Value("http://127.0.0.1:8765@evil.example/v1/files/" + kToken)))},
     "download URL of this server"},
    {"a backslash after the host",
     alice,
     {addMessage(
         "Genel", "x",
         with(alicesText(), "imageUrl", Value("http://127.0.0.1:8765\\@evil.example/v1/files/" + kToken)))},
     "download URL of this server"},
    {"another path of this server",
     alice,
     {addMessage("Genel", "x",
                 with(alicesText(), "imageUrl", Value(std::string("http://127.0.0.1:8765/healthz"))))},
     "download URL of this server"},
    {"a path below a download",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value(kImage + "/x")))},
     "download URL of this server"},
    {"a dot segment",
     alice,
     {addMessage("Genel", "x",
                 with(alicesText(), "imageUrl", Value("http://127.0.0.1:8765/v1/files/../files/" + kToken)))},
     "download URL of this server"},
    {"a dot segment after the token",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value(kImage + "/..")))},
     "download URL of this server"},
    {"a query after the token",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value(kImage + "?u=http://evil.example")))},
     "download URL of this server"},
    {"a fragment after the token",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value(kImage + "#x")))},
     "download URL of this server"},
    {"a trailing slash",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value(kImage + "/")))},
     "download URL of this server"},
    {"an escaped token",
     alice,
     {addMessage(
         "Genel", "x",
         with(alicesText(), "imageUrl", Value("http://127.0.0.1:8765/v1/files/%39" + kToken.substr(1))))},
     "download URL of this server"},
    {"a short token",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value(kImage.substr(0, kImage.size() - 1))))},
     "download URL of this server"},
    {"an upper-case token",
     alice,
     {addMessage(
         "Genel", "x",
         with(alicesText(), "imageUrl", Value("http://127.0.0.1:8765/v1/files/9F" + kToken.substr(2))))},
     "download URL of this server"},
    {"a scheme-relative URL",
     alice,
     {addMessage("Genel", "x", with(alicesText(), "imageUrl", Value("//127.0.0.1:8765/v1/files/" + kToken)))},
     "download URL of this server"},
    {"an image link added to an old message",
     bob,
     {update(kBobsMessage, {{"imageUrl", Value(kImage)}})},
     "imageUrl"},
    {"an old message's link changed",
     bob,
     {update(kBobsOldImage, {{"imageUrl", Value(kImage)}})},
     "imageUrl"},
    // where messages go
    {"a private room one is not in", bob, {addText("alice_carol", bob, "hi")}, "member"},
    {"a room that does not exist", alice, {addText("nowhere", alice, "hi")}, "member"},
    {"a public room name in another letter case", alice, {addText("genel", alice, "hi")}, "member"},
    // changing messages
    {"editing someone else's text",
     alice,
     {update(kBobsMessage, {{"text", Value("ele geçirildi")}})},
     "sender"},
    {"editing a text to a number", bob, {update(kBobsMessage, {{"text", Value(1)}})}, "text"},
    {"deleting someone else's message", alice, {remove(kBobsMessage)}, "sender"},
    {"deleting in a private room one is not in", bob, {remove(kCarolsPrivateMessage)}, "member"},
    {"marking someone else as seen", alice, {markSeen(kBobsMessage, "carol")}, "seenBy"},
    {"taking someone out of seenBy", bob, {update(kBobsMessage, {{"seenBy", Value(Array{})}})}, "seenBy"},
    {"sender changing the uid", bob, {update(kBobsMessage, {{"uid", Value("alice")}})}, "uid"},
    {"sender changing the timestamp",
     bob,
     {update(kBobsMessage, {{"timestamp", serverTime()}})},
     "timestamp"},
    {"sender removing the text field",
     bob,
     {set(kBobsMessage, without(asFields(storedMessage(bob, "")), "text"), false)},
     "text"},
    {"overwriting someone else's message with one's own",
     alice,
     {set(kBobsMessage, messageFields(alice, {"benim", nullptr, nullptr, nullptr}), false)},
     "may change"},
    // other people's profiles
    {"adding someone else to a person's pending",
     alice,
     {set("users/dave", {{"pending", unionOf({"bob"})}})},
     "yourself"},
    {"adding oneself and someone else to pending",
     alice,
     {set("users/dave", {{"pending", unionOf({"alice", "bob"})}})},
     "yourself"},
    {"naming someone already among their friends, changing nothing",
     dave,
     {set("users/alice", {{"friends", unionOf({"carol"})}})},
     "yourself"},
    {"naming someone already among their requests, changing nothing",
     dave,
     {set("users/alice", {{"pending", unionOf({"bob"})}})},
     "yourself"},
    {"a request that also adds a token",
     alice,
     {set("users/dave", {{"pending", unionOf({"alice"})}, {"tokens", unionOf({"mine"})}})},
     "tokens"},
    {"a request to someone without a profile", alice, friendRequest(alice, "zed"), "owner"},
    {"joining the friends of someone who did not ask", dave, {acceptBatch(dave, "alice")}, "request"},
    {"joining friends without leaving their sent",
     alice,
     {set("users/bob", {{"friends", unionOf({"alice"})}})},
     "Accepting"},
    {"removing someone else from their sent",
     alice,
     {set("users/bob", {{"friends", unionOf({"alice"})}, {"sent", removeOf({"carol"})}})},
     "Accepting"},
    {"changing their display name",
     alice,
     {set("users/bob", {{"displayName", Value("Bobby")}})},
     "displayName"},
    {"registering over someone else's profile",
     alice,
     {set("users/bob", registration(alice).fields)},
     "another person's profile"},
    {"replacing someone else's profile",
     alice,
     {set("users/bob", {{"pending", unionOf({"alice"})}}, false)},
     "another person's profile"},
    {"deleting another user's profile", alice, {remove("users/bob")}, "owner"},
    // private rooms
    {"a room one is not in",
     alice,
     {set("rooms/bob_carol", {{"type", Value("private")},
                              {"members", Value(Array{"bob", "carol"})},
                              {"createdAt", serverTime()}})},
     "first"},
    {"a room under the wrong id",
     alice,
     {set("rooms/bob_alice", {{"type", Value("private")},
                              {"members", Value(Array{"alice", "bob"})},
                              {"createdAt", serverTime()}})},
     "pair id"},
    {"a room with the other member first",
     alice,
     {set("rooms/alice_bob", {{"type", Value("private")},
                              {"members", Value(Array{"bob", "alice"})},
                              {"createdAt", serverTime()}})},
     "first"},
    {"a room of a different type",
     alice,
     {set("rooms/alice_bob", {{"type", Value("public")},
                              {"members", Value(Array{"alice", "bob"})},
                              {"createdAt", serverTime()}})},
     "type"},
    {"a room with three members",
     alice,
     {set("rooms/alice_bob", {{"type", Value("private")},
                              {"members", Value(Array{"alice", "bob", "carol"})},
                              {"createdAt", serverTime()}})},
     "two"},
    {"a room with a chosen createdAt",
     alice,
     {set("rooms/alice_bob", {{"type", Value("private")},
                              {"members", Value(Array{"alice", "bob"})},
                              {"createdAt", Value(kCommitTime)}})},
     "server time"},
    {"a room with an extra field",
     alice,
     {set("rooms/alice_bob", {{"type", Value("private")},
                              {"members", Value(Array{"alice", "bob"})},
                              {"createdAt", serverTime()},
                              {"name", Value("biz")}})},
     "exactly"},
    {"a room with someone who did not ask", alice, {acceptRoom(alice, "dave")}, "request"},
    {"updating a room", alice, {update("rooms/alice_carol", {{"createdAt", serverTime()}})}, "set"},
    {"deleting a room", alice, {remove("rooms/alice_carol")}, "deleted"},
    {"a public room's document",
     alice,
     {set("rooms/Genel", {{"type", Value("private")},
                          {"members", Value(Array{"alice", "bob"})},
                          {"createdAt", serverTime()}})},
     "Public"},
    // paths outside the table
    {"an unknown collection", alice, {set("secrets/x", {{"a", Value(1)}})}, "not allowed"},
    {"below one's own profile", alice, {set("users/alice/private/x", {{"a", Value(1)}})}, "not allowed"},
    {"below a message", alice, {set(kBobsMessage + "/likes/alice", {{"a", Value(1)}})}, "not allowed"},
    // all or nothing: the allowed first write goes too
    {"a batch with one bad write",
     alice,
     {addText("Genel", alice, "ok"), update(kBobsMessage, {{"text", Value("x")}})},
     "sender"},
};

class RefusedWriteTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedWriteTest, IsDeniedWithAReasonAndChangesNothing) {
    const RefusedCase& c = GetParam();
    Database db;
    Decision decision = db.commit(c.who, c.writes);
    EXPECT_FALSE(decision.allowed);
    EXPECT_FALSE(decision.reason.empty());
    EXPECT_NE(decision.reason.find(c.reasonHas), std::string::npos) << decision.reason;
    EXPECT_EQ(db.docs, seeded());
}

INSTANTIATE_TEST_SUITE_P(Rules, RefusedWriteTest, testing::ValuesIn(kRefused),
                         [](const auto& info) { return testName(info.param.name); });

// A server without a file store hands out no download URLs: no message links anywhere.
TEST(Rules, WithoutFileHostsNoMessageLinks) {
    Database db;
    const Write image = addMessage("Genel", "x", messageFields(alice, {nullptr, kImage, nullptr, nullptr}));
    std::optional<Map> after = lunvik::core::applyWrite(std::nullopt, image, Value(kCommitTime));
    const Decision decision = lunvik::server::checkWrite(alice, image, nullptr, &*after, db.lookup());
    EXPECT_FALSE(decision.allowed);
    EXPECT_NE(decision.reason.find("download URL"), std::string::npos) << decision.reason;
    const Write text = addText("Genel", alice, "hi");
    after = lunvik::core::applyWrite(std::nullopt, text, Value(kCommitTime));
    EXPECT_TRUE(lunvik::server::checkWrite(alice, text, nullptr, &*after, db.lookup()).allowed);
}

TEST(Rules, NobodySignedInIsRefused) {
    Database db;
    EXPECT_FALSE(db.commit(Principal{}, {addText("Genel", Principal{}, "hi")}).allowed);
    EXPECT_FALSE(db.query(Principal{}, {Path::parse("users"), {}, std::nullopt, std::nullopt}).allowed);
}

// ---- queries ----

struct QueryCase {
    std::string name;
    Principal who;
    lunvik::core::Query query;
    bool allowed;
};

lunvik::core::Query all(const std::string& collection) {
    return {Path::parse(collection), {}, std::nullopt, std::nullopt};
}

lunvik::core::Query newestFirst(const std::string& collection) {
    return {Path::parse(collection), {}, lunvik::core::OrderBy{"timestamp", true}, std::nullopt};
}

const std::vector<QueryCase> kQueries = {
    {"people search",
     carol,
     {Path::parse("users"),
      {{"email", lunvik::core::FilterOp::GreaterOrEqual, Value("ab")},
       {"email", lunvik::core::FilterOp::Less, Value("ab\uf8ff")}},
      std::nullopt,
      20},
     true},
    {"people list", ghost, all("users"), true},
    {"a public room", ghost, newestFirst("rooms/Genel/messages"), true},
    {"another public room", bob, newestFirst("rooms/Arkadaşlar/messages"), true},
    {"own private room", alice, newestFirst("rooms/alice_carol/messages"), true},
    {"own private room, other member", carol, all("rooms/alice_carol/messages"), true},
    {"someone else's private room", bob, newestFirst("rooms/alice_carol/messages"), false},
    {"a room without a document", alice, all("rooms/nowhere/messages"), false},
    {"the rooms collection", alice, all("rooms"), false},
    {"an unknown collection", alice, all("secrets"), false},
    {"below a profile", alice, all("users/alice/private"), false},
};

class QueryRuleTest : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryRuleTest, Decides) {
    const QueryCase& c = GetParam();
    Database db;
    Decision decision = db.query(c.who, c.query);
    EXPECT_EQ(decision.allowed, c.allowed) << decision.reason;
    if (!decision.allowed) {
        EXPECT_FALSE(decision.reason.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, QueryRuleTest, testing::ValuesIn(kQueries),
                         [](const auto& info) { return testName(info.param.name); });

TEST(Rules, MembershipFollowsTheRoomDocument) {
    Database db;
    ASSERT_FALSE(db.query(alice, all("rooms/alice_bob/messages")).allowed);
    ASSERT_TRUE(db.commit(alice, {acceptRoom(alice, "bob")}).allowed);
    EXPECT_TRUE(db.query(alice, all("rooms/alice_bob/messages")).allowed);
    EXPECT_TRUE(db.query(bob, all("rooms/alice_bob/messages")).allowed);
    EXPECT_FALSE(db.query(carol, all("rooms/alice_bob/messages")).allowed);
}

// Stored rooms are not trusted to be well formed: only a proper private room of the pair counts.
TEST(Rules, AStrayRoomDocumentGrantsNothing) {
    Database db;
    db.docs["rooms/alice_bob"] = Map{{"type", "private"}, {"members", Array{"alice", "carol"}}};
    db.docs["rooms/club"] = Map{{"type", "public"}, {"members", Array{"alice", "bob"}}};

    Decision rewrite = db.commit(alice, {acceptRoom(alice, "bob")});
    EXPECT_FALSE(rewrite.allowed);
    EXPECT_NE(rewrite.reason.find("members"), std::string::npos) << rewrite.reason;
    EXPECT_FALSE(db.query(alice, all("rooms/club/messages")).allowed);
    EXPECT_FALSE(db.commit(alice, {addText("club", alice, "hi")}).allowed);
}

// A lookup that cannot read the storage fails the request; it is no reason to refuse it.
TEST(Rules, AStorageFailureOfALookupIsNoRefusal) {
    const lunvik::server::DocumentLookup failing = [](const Path&) -> const Map* {
        lunvik::core::fail("unavailable", "storage: disk I/O error");
    };
    try {
        (void)lunvik::server::checkQuery(alice, all("rooms/alice_carol/messages"), failing);
        ADD_FAILURE() << "the storage failure was taken for a missing room";
    } catch (const lunvik::core::Error& e) {
        EXPECT_EQ(e.code(), "unavailable");
    }
}

} // namespace
