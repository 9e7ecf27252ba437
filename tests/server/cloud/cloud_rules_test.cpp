// The access rules end to end: what the chat client writes is allowed, and what a misbehaving peer
// might try is refused without changing anything.
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <optional>

namespace lunvik::test {
namespace {

namespace json = boost::json;

class CloudRules : public CloudTest {
protected:
    static json::object commitOk(WsClient& client, json::array writes) {
        auto reply = client.commit(uniqueBatchId(), std::move(writes));
        EXPECT_EQ(errorCode(reply), "") << toText(reply);
        return reply;
    }
};

// Puts `bytes` into the file store as `account` at HOST:PORT; the download URL it answers ("" when it
// refused).
std::string uploadTo(const std::string& address, const Account& account, const std::string& bytes) {
    HttpRequest request;
    request.method = "PUT";
    request.target = "/v1/files?name=" + percentEncode("links/" + newDocumentId() + ".png");
    request.headers = {{"Authorization", "Bearer " + account.token}};
    request.body = bytes;
    const auto colon = address.rfind(':');
    const HttpReply reply = httpRequest(
        address.substr(0, colon), static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))), request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const json::value body = json::parse(reply.body);
    const json::value* url = body.is_object() ? body.as_object().if_contains("downloadUrl") : nullptr;
    return url != nullptr && url->is_string() ? std::string(url->as_string()) : std::string();
}

WsClient connectTo(const std::string& address, std::optional<std::string> hostHeader = std::nullopt) {
    WsClient client;
    if (hostHeader) {
        client.setHandshakeHeader("Host", *hostHeader);
    }
    const auto colon = address.rfind(':');
    client.connect(address.substr(0, colon),
                   static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    return client;
}

json::object withLink(const Account& sender, const std::string& field, const std::string& url) {
    json::object fields = messageFields(sender, "");
    fields["text"] = nullptr;
    fields[field] = url;
    if (field == "fileUrl") {
        fields["fileName"] = "resim.png";
    }
    return fields;
}

json::array uids(std::initializer_list<std::string> list) {
    json::array out;
    for (const auto& uid : list) {
        out.emplace_back(uid);
    }
    return out;
}

TEST_F(CloudRules, TheClientsOwnFlowsAreAllowed) {
    WsClient a = connect();
    WsClient b = connect();
    Account alice = registerNew(a, "alice");
    const Account bob = registerNew(b, "bob");

    const auto profile = readData(a, "users/" + alice.uid);
    EXPECT_EQ(profile.size(), 8u) << toText(profile);
    EXPECT_EQ(str(profile.at("email")), alice.email);
    EXPECT_EQ(profile.at("friends"), json::array{});
    EXPECT_TRUE(profile.at("createdAt").is_object() && profile.at("createdAt").as_object().contains("$ts"))
        << toText(profile);

    // A push token.
    commitOk(a, {setWrite("users/" + alice.uid, {{"tokens", arrayUnion({"device-token-1"})}})});

    // Alice asks Bob.
    commitOk(a, {setWrite("users/" + alice.uid, {{"sent", arrayUnion({json::value(bob.uid)})}}),
                 setWrite("users/" + bob.uid, {{"pending", arrayUnion({json::value(alice.uid)})}})});
    EXPECT_EQ(readData(a, "users/" + alice.uid).at("sent"), uids({bob.uid}));
    EXPECT_EQ(readData(a, "users/" + bob.uid).at("pending"), uids({alice.uid}));

    // Bob accepts: the room first, then the batch of both profiles.
    const std::string room = pairId(alice.uid, bob.uid);
    commitOk(b, {setWrite("rooms/" + room, {{"type", "private"},
                                            {"members", uids({bob.uid, alice.uid})},
                                            {"createdAt", serverTimestamp()}})});
    commitOk(b, {setWrite("users/" + bob.uid, {{"friends", arrayUnion({json::value(alice.uid)})},
                                               {"pending", arrayRemove({json::value(alice.uid)})}}),
                 setWrite("users/" + alice.uid, {{"friends", arrayUnion({json::value(bob.uid)})},
                                                 {"sent", arrayRemove({json::value(bob.uid)})}})});
    const auto aliceNow = readData(a, "users/" + alice.uid);
    const auto bobNow = readData(a, "users/" + bob.uid);
    EXPECT_EQ(aliceNow.at("friends"), uids({bob.uid}));
    EXPECT_EQ(aliceNow.at("sent"), json::array{});
    EXPECT_EQ(aliceNow.at("tokens"), json::array{"device-token-1"});
    EXPECT_EQ(bobNow.at("friends"), uids({alice.uid}));
    EXPECT_EQ(bobNow.at("pending"), json::array{});
    // A repeated acceptance changes nothing more.
    commitOk(b, {setWrite("rooms/" + room, {{"type", "private"},
                                            {"members", uids({bob.uid, alice.uid})},
                                            {"createdAt", serverTimestamp()}})});

    // Messages in the private room, with a display name as the sender's name.
    const auto renamed = a.call("updateProfile", {{"displayName", "Alice A."}});
    alice.user = resultOf(renamed).at("user").as_object();
    const std::string messages = "rooms/" + room + "/messages";
    (void)b.listen(4,
                   {{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}, {"limit", 50}});
    const std::string id = newDocumentId();
    const std::string message = messages + "/" + id;
    commitOk(a, {setWrite(message, messageFields(alice, "Naber?"), false)});
    EXPECT_EQ(readData(b, message).at("user"), "Alice A.");
    commitOk(b, {updateWrite(message, {{"seenBy", arrayUnion({json::value(bob.uid)})}})});
    commitOk(a, {updateWrite(message, {{"text", "Naber? (düzenlendi)"}})});
    const auto edited = readData(b, message);
    EXPECT_EQ(edited.at("text"), "Naber? (düzenlendi)");
    EXPECT_EQ(edited.at("seenBy"), uids({alice.uid, bob.uid}));
    commitOk(a, {deleteWrite(message)});
    EXPECT_FALSE(readDocument(b, message).has_value());

    // Public rooms are open to everybody signed in; a sender without a display name signs with the e-mail.
    const std::string pub = "rooms/Oyun/messages/" + newDocumentId();
    commitOk(b, {setWrite(pub, messageFields(bob, "Herkese selam"), false)});
    EXPECT_EQ(str(readData(a, pub).at("user")), bob.email);
    commitOk(a, {updateWrite(pub, {{"seenBy", arrayUnion({json::value(alice.uid)})}})});
}

TEST_F(CloudRules, WhatAPeerMustNotDoIsRefusedAndChangesNothing) {
    WsClient a = connect();
    WsClient b = connect();
    WsClient c = connect();
    const Account alice = registerNew(a, "alice");
    const Account bob = registerNew(b, "bob");
    const Account carol = registerNew(c, "carol");
    WsClient d = connect();
    const Account dave = registerNew(d, "dave");
    const std::string room = befriend(a, alice, b, bob);
    const std::string privateMessages = "rooms/" + room + "/messages";
    const std::string aliceMessage = "rooms/Genel/messages/" + newDocumentId();
    commitOk(a, {setWrite(aliceMessage, messageFields(alice, "Benim mesajım"), false)});
    const std::string privateMessage = privateMessages + "/" + newDocumentId();
    commitOk(a, {setWrite(privateMessage, messageFields(alice, "Sadece Bob için"), false)});

    auto carolMessage = [&](auto&& change) {
        json::object fields = messageFields(carol, "Merhaba");
        change(fields);
        return fields;
    };
    const std::string newInGenel = "rooms/Genel/messages/" + newDocumentId();
    const std::string aliceProfile = "users/" + alice.uid;
    const std::string carolProfile = "users/" + carol.uid;

    struct Case {
        std::string what;
        WsClient* client;
        json::array writes;
        std::string watched; // a document that must be as it was
    };
    const std::vector<Case> cases = {
        {"sending as somebody else",
         &c,
         {setWrite(newInGenel, messageFields(alice, "Ben Alice'im"), false)},
         newInGenel},
        {"signing with another name",
         &c,
         {setWrite(newInGenel, carolMessage([](json::object& f) { f["user"] = "Alice"; }), false)},
         newInGenel},
        {"another person's photo",
         &c,
         {setWrite(newInGenel,
                   carolMessage([](json::object& f) { f["photoURL"] = "https://img.test/x.png"; }), false)},
         newInGenel},
        {"a time of one's choosing",
         &c,
         {setWrite(newInGenel, carolMessage([](json::object& f) {
                       f["timestamp"] = json::object{{"$ts", json::array{1, 0}}};
                   }),
                   false)},
         newInGenel},
        {"a message already seen by others",
         &c,
         {setWrite(newInGenel, carolMessage([&](json::object& f) {
                       f["seenBy"] = uids({carol.uid, alice.uid});
                   }),
                   false)},
         newInGenel},
        {"a message with an extra field",
         &c,
         {setWrite(newInGenel, carolMessage([](json::object& f) { f["admin"] = true; }), false)},
         newInGenel},
        {"editing another person's message",
         &b,
         {updateWrite(aliceMessage, {{"text", "değiştirdim"}})},
         aliceMessage},
        {"deleting another person's message", &b, {deleteWrite(aliceMessage)}, aliceMessage},
        {"marking it seen for somebody else",
         &b,
         {updateWrite(aliceMessage, {{"seenBy", arrayUnion({json::value(carol.uid)})}})},
         aliceMessage},
        {"taking over another person's message",
         &b,
         {updateWrite(aliceMessage, {{"uid", bob.uid}})},
         aliceMessage},
        {"befriending oneself without a request",
         &c,
         {setWrite(aliceProfile, {{"friends", arrayUnion({json::value(carol.uid)})}})},
         aliceProfile},
        {"adding a third person to a friends list",
         &c,
         {setWrite(aliceProfile, {{"friends", arrayUnion({json::value(dave.uid)})}})},
         aliceProfile},
        {"a request in another person's name",
         &c,
         {setWrite(aliceProfile, {{"pending", arrayUnion({json::value(dave.uid)})}})},
         aliceProfile},
        {"changing another person's profile",
         &c,
         {setWrite(aliceProfile, {{"displayName", "Hacked"}})},
         aliceProfile},
        {"deleting another person's profile", &c, {deleteWrite(aliceProfile)}, aliceProfile},
        {"writing in a room one is not in",
         &c,
         {setWrite(privateMessages + "/" + newDocumentId(), messageFields(carol, "Ben de buradayım"), false)},
         privateMessage},
        {"deleting in a room one is not in", &c, {deleteWrite(privateMessage)}, privateMessage},
        {"rewriting a pair's room",
         &c,
         {setWrite("rooms/" + room, {{"type", "private"},
                                     {"members", uids({carol.uid, alice.uid})},
                                     {"createdAt", serverTimestamp()}})},
         "rooms/" + room},
        {"a room with a person who never asked",
         &c,
         {setWrite("rooms/" + pairId(carol.uid, alice.uid), {{"type", "private"},
                                                             {"members", uids({carol.uid, alice.uid})},
                                                             {"createdAt", serverTimestamp()}})},
         "rooms/" + pairId(carol.uid, alice.uid)},
        {"a document for a public room",
         &c,
         {setWrite("rooms/Genel", {{"type", "private"},
                                   {"members", uids({carol.uid, carol.uid})},
                                   {"createdAt", serverTimestamp()}})},
         "rooms/Genel"},
        {"a collection outside the layout", &c, {setWrite("things/x", {{"a", 1}})}, "things/x"},
        // A batch whose second write is refused leaves the first unapplied too.
        {"a batch with one refused write",
         &c,
         {setWrite(carolProfile, {{"note", "should not stay"}}),
          setWrite(aliceProfile, {{"friends", arrayUnion({json::value(carol.uid)})}})},
         carolProfile},
    };

    auto state = [&](const std::string& path) -> json::value {
        if (path.starts_with("things/") ||
            (path.starts_with("rooms/") && std::count(path.begin(), path.end(), '/') == 1)) {
            // Nobody may list these collections.
            return "unreadable";
        }
        const auto doc = readDocument(a, path);
        return doc ? json::value(*doc) : json::value(nullptr);
    };
    for (const auto& c : cases) {
        const json::value before = state(c.watched);
        const auto reply = c.client->commit(uniqueBatchId(), c.writes);
        EXPECT_EQ(errorCode(reply), "permission-denied") << c.what << ": " << toText(reply);
        EXPECT_EQ(state(c.watched), before) << c.what << " changed " << c.watched;
    }
    // The refused room writes left the pair's room as it was: Bob still reads its messages, Carol not.
    EXPECT_TRUE(readDocument(b, privateMessage).has_value());

    struct ListenCase {
        std::string what;
        json::object query;
    };
    const std::vector<ListenCase> listens = {
        {"a private room one is not in", {{"collection", privateMessages}}},
        {"a private room that does not exist", {{"collection", "rooms/nobody_nowhere/messages"}}},
        {"the room documents", {{"collection", "rooms"}}},
        {"a collection outside the layout", {{"collection", "things"}}},
    };
    std::int64_t target = 100;
    for (const auto& l : listens) {
        const auto reply = c.call("listen", {{"target", ++target}, {"query", l.query}});
        EXPECT_EQ(errorCode(reply), "permission-denied") << l.what << ": " << toText(reply);
    }
    c.expectNoFrame(300ms);
    // A refused listen leaves its target free; the connection goes on.
    EXPECT_NO_THROW((void)c.listen(101, {{"collection", "rooms/Genel/messages"}}));
}

// A message links only to this server's file store, so that no sender picks a host every reader
// fetches from; what is stored already stays readable and editable.
TEST_F(CloudRules, MessagesLinkOnlyToThisServersDownloads) {
    const std::string at = address(); // the upload and the connection reach the same instance
    WsClient a = connectTo(at);
    const Account alice = registerNew(a, "linker");
    WsClient b = connect();
    const Account bob = registerNew(b, "reader");
    const std::string url = uploadTo(at, alice, "\x89PNG\r\n\x1a\n-bytes");
    const std::string prefix = "http://" + at + "/v1/files/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const std::string token = url.substr(prefix.size());
    ASSERT_EQ(token.size(), 64u) << url;

    struct Case {
        std::string what;
        std::string field;
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"its download URL as an image", "imageUrl", url, true},
        {"its download URL as a file", "fileUrl", url, true},
        {"another host", "imageUrl", "http://tracker.example/v1/files/" + token, false},
        {"another port of this address", "imageUrl", "http://" + at + "1/v1/files/" + token, false},
        {"an address on the reader's network", "fileUrl", "http://192.168.1.1/v1/files/" + token, false},
        {"a user before the host", "imageUrl", "http://x@" + at + "/v1/files/" + token, false},
        {"this host as another's user", "imageUrl", "http://" + at + "@tracker.example/v1/files/" + token,
         false},
        {"a query", "imageUrl", url + "?from=" + bob.uid, false},
        {"a dot segment", "imageUrl", prefix + "../files/" + token, false},
        {"another route", "imageUrl", "http://" + at + "/metrics", false},
        {"a token of another shape", "imageUrl", prefix + token.substr(0, 63), false},
    };
    std::vector<std::string> stored;
    for (const Case& c : cases) {
        const std::string path = "rooms/Genel/messages/" + newDocumentId();
        const auto reply =
            a.commit(uniqueBatchId(), {setWrite(path, withLink(alice, c.field, c.url), false)});
        if (c.allowed) {
            EXPECT_EQ(errorCode(reply), "") << c.what << ": " << toText(reply);
            stored.push_back(path);
        } else {
            EXPECT_EQ(errorCode(reply), "permission-denied") << c.what << ": " << toText(reply);
            EXPECT_NE(toText(reply).find("download URL of this server"), std::string::npos) << toText(reply);
            EXPECT_FALSE(readDocument(b, path).has_value()) << c.what;
        }
    }
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(readData(b, stored[0]).at("imageUrl"), json::value(url));

    // Edits that leave the link alone pass; the link itself never changes.
    commitOk(a, {updateWrite(stored[0], {{"text", "kedi"}})});
    commitOk(b, {updateWrite(stored[0], {{"seenBy", arrayUnion({json::value(bob.uid)})}})});
    EXPECT_EQ(errorCode(a.commit(uniqueBatchId(), {updateWrite(stored[1], {{"fileUrl", url + "x"}})})),
              "permission-denied");
    EXPECT_EQ(readData(b, stored[1]).at("fileUrl"), json::value(url));

    // A Host header is the client's word: one that does not name this server makes no host of its own.
    WsClient forged = connectTo(at, "tracker.example");
    const Account mallory = registerNew(forged, "forger");
    const std::string path = "rooms/Genel/messages/" + newDocumentId();
    EXPECT_EQ(errorCode(forged.commit(
                  uniqueBatchId(),
                  {setWrite(path, withLink(mallory, "imageUrl", "http://tracker.example/v1/files/" + token),
                            false)})),
              "permission-denied");
    // Its download URLs, which name the listen address, pass.
    EXPECT_EQ(errorCode(forged.commit(uniqueBatchId(),
                                      {setWrite(path, withLink(mallory, "imageUrl", url), false)})),
              "");

    // A client that reached this loopback server as localhost links there; others may not.
    const std::string local = "localhost:" + at.substr(at.rfind(':') + 1);
    WsClient named = connectTo(at, local);
    const Account nora = registerNew(named, "localhost");
    const std::string viaName = "http://" + local + "/v1/files/" + token;
    EXPECT_EQ(
        errorCode(named.commit(uniqueBatchId(), {setWrite("rooms/Genel/messages/" + newDocumentId(),
                                                          withLink(nora, "imageUrl", viaName), false)})),
        "");
    EXPECT_EQ(errorCode(a.commit(uniqueBatchId(), {setWrite("rooms/Genel/messages/" + newDocumentId(),
                                                            withLink(alice, "imageUrl", viaName), false)})),
              "permission-denied");
}

// With --public-url the download URLs name that host, and messages may link there only.
class CloudRulesPublicHost : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--public-url", "https://chat.example.test:8443/"};
        startServer(options);
    }
};

TEST_F(CloudRulesPublicHost, MessagesLinkToThePublicHostOnly) {
    const std::string at = address();
    WsClient a = connectTo(at);
    const Account alice = registerNew(a, "public");
    const std::string url = uploadTo(at, alice, "bytes");
    const std::string prefix = "http://chat.example.test:8443/v1/files/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const std::string token = url.substr(prefix.size());
    const std::string first = "rooms/Genel/messages/" + newDocumentId();
    EXPECT_EQ(
        errorCode(a.commit(uniqueBatchId(), {setWrite(first, withLink(alice, "imageUrl", url), false)})), "");
    // The address the connection reached is not what readers are given.
    const std::string second = "rooms/Genel/messages/" + newDocumentId();
    const auto reply = a.commit(
        uniqueBatchId(),
        {setWrite(second, withLink(alice, "imageUrl", "http://" + at + "/v1/files/" + token), false)});
    EXPECT_EQ(errorCode(reply), "permission-denied") << toText(reply);
}

// The friendship steps on profiles, the private room of a pair and the people search, allowed and
// refused side by side. Rows run in order: a refusal is tried before and after the step it must not
// imitate, and after each refusal the watched documents are as they were.
TEST_F(CloudRules, FriendshipRoomAndSearchRulesAsOneTable) {
    WsClient a = connect();
    WsClient b = connect();
    WsClient c = connect();
    WsClient d = connect();
    WsClient anonymous = connect();
    const Account alice = registerNew(a, "asker");
    const Account bob = registerNew(b, "accepter");
    const Account carol = registerNew(c, "third");
    const Account dave = registerNew(d, "fourth");
    const std::string A = "users/" + alice.uid;
    const std::string B = "users/" + bob.uid;
    const std::string C = "users/" + carol.uid;
    const std::string room = pairId(alice.uid, bob.uid);
    const std::string otherRoom = pairId(carol.uid, dave.uid);
    auto one = [](const std::string& uid) { return json::array{json::value(uid)}; };
    auto roomWrite = [](const std::string& id, json::array members) {
        return setWrite(
            "rooms/" + id,
            {{"type", "private"}, {"members", std::move(members)}, {"createdAt", serverTimestamp()}});
    };
    const json::array request = {setWrite(A, {{"sent", arrayUnion(one(bob.uid))}}),
                                 setWrite(B, {{"pending", arrayUnion(one(alice.uid))}})};
    const json::array acceptance = {
        setWrite(B, {{"friends", arrayUnion(one(alice.uid))}, {"pending", arrayRemove(one(alice.uid))}}),
        setWrite(A, {{"friends", arrayUnion(one(bob.uid))}, {"sent", arrayRemove(one(bob.uid))}})};
    const std::string email = alice.email;
    const std::string prefix = email.substr(0, email.find('@'));
    const json::object search = {{"collection", "users"},
                                 {"where", json::array{json::array{"email", ">=", prefix},
                                                       json::array{"email", "<", prefix + "\uf8ff"}}},
                                 {"limit", 20}};

    struct Case {
        std::string what;
        WsClient* client;
        json::array writes;                // a commit, or
        std::optional<json::object> query; // a listen
        std::string expected;              // "" when allowed, else the error code
        std::vector<std::string> watched;  // unchanged after a refusal
    };
    const std::vector<Case> cases = {
        // Profiles.
        {"accepting without a request", &b, acceptance, {}, "permission-denied", {A, B}},
        {"a room before any request",
         &b,
         {roomWrite(room, uids({bob.uid, alice.uid}))},
         {},
         "permission-denied",
         {"rooms/" + room}},
        {"a request that puts a third uid in the other's pending",
         &a,
         {setWrite(A, {{"sent", arrayUnion(one(bob.uid))}}),
          setWrite(B, {{"pending", arrayUnion(one(carol.uid))}})},
         {},
         "permission-denied",
         {A, B}},
        {"a request", &a, request, {}, "", {}},
        {"a third uid in another's pending",
         &c,
         {setWrite(B, {{"pending", arrayUnion(one(dave.uid))}})},
         {},
         "permission-denied",
         {B}},
        {"a third uid in another's friends",
         &c,
         {setWrite(A, {{"friends", arrayUnion(one(dave.uid))}})},
         {},
         "permission-denied",
         {A}},
        {"removing someone else from another's sent",
         &c,
         {setWrite(A, {{"sent", arrayRemove(one(bob.uid))}})},
         {},
         "permission-denied",
         {A}},
        {"another's email",
         &b,
         {setWrite(A, {{"email", "taken@example.test"}})},
         {},
         "permission-denied",
         {A}},
        {"another's tokens",
         &b,
         {setWrite(A, {{"tokens", arrayUnion({"stolen-device"})}})},
         {},
         "permission-denied",
         {A}},
        {"another's friends set to a list",
         &b,
         {setWrite(A, {{"friends", uids({bob.uid, carol.uid})}, {"sent", arrayRemove(one(bob.uid))}})},
         {},
         "permission-denied",
         {A}},
        {"accepting a request sent to somebody else",
         &c,
         {setWrite(C, {{"friends", arrayUnion(one(alice.uid))}}),
          setWrite(A, {{"friends", arrayUnion(one(carol.uid))}, {"sent", arrayRemove(one(carol.uid))}})},
         {},
         "permission-denied",
         {A, C}},
        // The pair's room, now that Alice asked Bob.
        {"a room written by a non-member",
         &c,
         {roomWrite(room, uids({bob.uid, alice.uid}))},
         {},
         "permission-denied",
         {"rooms/" + room}},
        {"a room whose members are not the pair",
         &b,
         {roomWrite(room, uids({bob.uid, carol.uid}))},
         {},
         "permission-denied",
         {"rooms/" + room}},
        {"a room of three",
         &b,
         {roomWrite(room, uids({bob.uid, alice.uid, carol.uid}))},
         {},
         "permission-denied",
         {"rooms/" + room}},
        {"a room with the asker first",
         &b,
         {roomWrite(room, uids({alice.uid, bob.uid}))},
         {},
         "permission-denied",
         {"rooms/" + room}},
        {"a room under the pair's id the wrong way round",
         &b,
         {roomWrite(room.substr(room.find('_') + 1) + "_" + room.substr(0, room.find('_')),
                    uids({bob.uid, alice.uid}))},
         {},
         "permission-denied",
         {}},
        {"a room without a request",
         &d,
         {roomWrite(otherRoom, uids({dave.uid, carol.uid}))},
         {},
         "permission-denied",
         {"rooms/" + otherRoom}},
        {"the accepter's room", &b, {roomWrite(room, uids({bob.uid, alice.uid}))}, {}, "", {}},
        {"the acceptance", &b, acceptance, {}, "", {}},
        {"the acceptance repeated", &b, acceptance, {}, "", {}},
        {"friends set to a list after the acceptance",
         &b,
         {setWrite(A, {{"friends", uids({bob.uid, carol.uid})}})},
         {},
         "permission-denied",
         {A}},
        // The people search.
        {"the e-mail prefix search", &c, {}, search, "", {}},
        {"the e-mail prefix search signed out", &anonymous, {}, search, "unauthenticated", {}},
    };

    std::int64_t target = 500;
    // A room document cannot be read; who may read its messages shows its members.
    auto state = [&](const std::string& path) -> json::value {
        if (!path.starts_with("rooms/")) {
            const auto doc = readDocument(a, path);
            return doc ? json::value(*doc) : json::value(nullptr);
        }
        json::array readers;
        for (WsClient* client : {&a, &b, &c, &d}) {
            const std::int64_t t = ++target;
            const auto reply =
                client->call("listen", {{"target", t}, {"query", {{"collection", path + "/messages"}}}});
            if (errorCode(reply).empty()) {
                (void)client->awaitEvent(t);
                client->unlisten(t);
                readers.emplace_back(client == &a   ? alice.uid
                                     : client == &b ? bob.uid
                                     : client == &c ? carol.uid
                                                    : dave.uid);
            }
        }
        return readers;
    };
    for (const Case& row : cases) {
        std::vector<json::value> before;
        for (const auto& path : row.watched) {
            before.push_back(state(path));
        }
        json::object reply;
        if (row.query) {
            const std::int64_t t = ++target;
            reply = row.client->call("listen", {{"target", t}, {"query", *row.query}});
            if (errorCode(reply).empty()) {
                const auto snapshot = row.client->awaitEvent(t);
                EXPECT_EQ(idsOf(snapshot.at("docs").as_array()), std::vector<std::string>{alice.uid})
                    << row.what;
                row.client->unlisten(t);
            }
        } else {
            reply = row.client->commit(uniqueBatchId(), row.writes);
        }
        EXPECT_EQ(errorCode(reply), row.expected) << row.what << ": " << toText(reply);
        for (std::size_t i = 0; i < row.watched.size(); ++i) {
            EXPECT_EQ(state(row.watched[i]), before[i]) << row.what << " changed " << row.watched[i];
        }
    }
    // The allowed rows made the two friends with their room.
    EXPECT_EQ(readData(c, A).at("friends"), uids({bob.uid}));
    EXPECT_EQ(readData(c, A).at("sent"), json::array{});
    EXPECT_EQ(readData(c, B).at("friends"), uids({alice.uid}));
    EXPECT_EQ(readData(c, B).at("pending"), json::array{});
    EXPECT_EQ(state("rooms/" + room), uids({alice.uid, bob.uid}));
}

} // namespace
} // namespace lunvik::test
