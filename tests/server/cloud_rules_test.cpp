// The access rules end to end: what the chat client writes is allowed, and what a misbehaving peer
// might try is refused without changing anything.
#include "support/cloud_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace lunvik::test {
namespace {

namespace json = boost::json;

// Adds one commit helper to the cloud fixture for the tests below, which register their own
// accounts and connections. The first test walks through flows that must succeed, the second tries
// single refused steps against a fixed setup, and the third is an ordered table in which later
// rows depend on what earlier rows stored.
class CloudRules : public CloudTest {
protected:
    // Sends the writes as one batch under a new batch id and expects an empty error code. EXPECT
    // records a failure and lets the test go on, and unlike ASSERT it may stand in a function that
    // returns a value.
    static json::object commitOk(WsClient& client, json::array writes) {
        auto reply = client.commit(uniqueBatchId(), std::move(writes));
        EXPECT_EQ(errorCode(reply), "") << toText(reply);
        return reply;
    }
};

// Builds the array in the order given. Order counts, because JSON arrays compare element by
// element: uids({bob, alice}) differs from uids({alice, bob}), both in expectations and in the
// members of a room.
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
    // Not const, unlike bob: the account's user object is replaced after the rename further down.
    Account alice = registerNew(a, "alice");
    const Account bob = registerNew(b, "bob");

    const auto profile = readData(a, "users/" + alice.uid);
    // The exact count makes the test notice a field added to or dropped from a new profile, even
    // one that is not checked by name here.
    EXPECT_EQ(profile.size(), 8u) << toText(profile);
    EXPECT_EQ(str(profile.at("email")), alice.email);
    EXPECT_EQ(profile.at("friends"), json::array{});
    // A stored time is read back as an object with a $ts key. The kind is tested first, so that
    // as_object is reached only when the value is an object.
    EXPECT_TRUE(profile.at("createdAt").is_object() && profile.at("createdAt").as_object().contains("$ts"))
        << toText(profile);

    // A push token.
    commitOk(a, {setWrite("users/" + alice.uid, {{"tokens", arrayUnion({"device-token-1"})}})});

    // Alice asks Bob.
    commitOk(a, {setWrite("users/" + alice.uid, {{"sent", arrayUnion({json::value(bob.uid)})}}),
                 setWrite("users/" + bob.uid, {{"pending", arrayUnion({json::value(alice.uid)})}})});
    // Alice reads both profiles here, Bob's included: reading another person's profile is open to
    // her, while writing to it is limited to particular steps.
    EXPECT_EQ(readData(a, "users/" + alice.uid).at("sent"), uids({bob.uid}));
    EXPECT_EQ(readData(a, "users/" + bob.uid).at("pending"), uids({alice.uid}));

    // Bob accepts: the room first, then the batch of both profiles.
    const std::string room = pairId(alice.uid, bob.uid);
    // Bob writes the room while Alice's uid is still in his pending list. The members start with
    // the accepter; the table test below shows the same pair being refused with the asker first.
    commitOk(b, {setWrite("rooms/" + room, {{"type", "private"},
                                            {"members", uids({bob.uid, alice.uid})},
                                            {"createdAt", serverTimestamp()}})});
    // Both profiles travel in one batch, so the friendship and the removal of the request take
    // effect together. In Alice's profile Bob touches nothing but his own uid: added to friends,
    // removed from sent.
    commitOk(b, {setWrite("users/" + bob.uid, {{"friends", arrayUnion({json::value(alice.uid)})},
                                               {"pending", arrayRemove({json::value(alice.uid)})}}),
                 setWrite("users/" + alice.uid, {{"friends", arrayUnion({json::value(bob.uid)})},
                                                 {"sent", arrayRemove({json::value(bob.uid)})}})});
    const auto aliceNow = readData(a, "users/" + alice.uid);
    const auto bobNow = readData(a, "users/" + bob.uid);
    EXPECT_EQ(aliceNow.at("friends"), uids({bob.uid}));
    // Removing the last uid leaves an empty array and not a missing field, which at() would report
    // by throwing.
    EXPECT_EQ(aliceNow.at("sent"), json::array{});
    // The token was stored before the request and the acceptance. That it is still here shows that
    // these set writes keep the fields they do not name.
    EXPECT_EQ(aliceNow.at("tokens"), json::array{"device-token-1"});
    EXPECT_EQ(bobNow.at("friends"), uids({alice.uid}));
    EXPECT_EQ(bobNow.at("pending"), json::array{});
    // A repeated acceptance changes nothing more.
    commitOk(b, {setWrite("rooms/" + room, {{"type", "private"},
                                            {"members", uids({bob.uid, alice.uid})},
                                            {"createdAt", serverTimestamp()}})});

    // Messages in the private room, with a display name as the sender's name.
    const auto renamed = a.call("updateProfile", {{"displayName", "Alice A."}});
    // The account held by the test must follow the rename before the next message is built from
    // it, or the message would be signed with the old name.
    alice.user = resultOf(renamed).at("user").as_object();
    const std::string messages = "rooms/" + room + "/messages";
    (void)b.listen(4,
                   {{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}, {"limit", 50}});
    const std::string id = newDocumentId();
    const std::string message = messages + "/" + id;
    commitOk(a, {setWrite(message, messageFields(alice, "Naber?"), false)});
    EXPECT_EQ(readData(b, message).at("user"), "Alice A.");
    // Bob did not write this message, so he may add his own uid to seenBy, while changing the text
    // is left to Alice in the next step.
    commitOk(b, {updateWrite(message, {{"seenBy", arrayUnion({json::value(bob.uid)})}})});
    commitOk(a, {updateWrite(message, {{"text", "Naber? (düzenlendi)"}})});
    const auto edited = readData(b, message);
    EXPECT_EQ(edited.at("text"), "Naber? (düzenlendi)");
    // The sender is in seenBy from the start and Bob's uid is appended after hers. The edit in
    // between named only the text, so the list survives it.
    EXPECT_EQ(edited.at("seenBy"), uids({alice.uid, bob.uid}));
    commitOk(a, {deleteWrite(message)});
    EXPECT_FALSE(readDocument(b, message).has_value());

    // Public rooms are open to everybody signed in; a sender without a display name signs with the e-mail.
    const std::string pub = "rooms/Oyun/messages/" + newDocumentId();
    commitOk(b, {setWrite(pub, messageFields(bob, "Herkese selam"), false)});
    EXPECT_EQ(str(readData(a, pub).at("user")), bob.email);
    // Alice may mark Bob's message as seen in a public room just as Bob did in the private one.
    commitOk(a, {updateWrite(pub, {{"seenBy", arrayUnion({json::value(alice.uid)})}})});
}

// Alice owns the profile and messages under test, Bob is her friend, and Carol is outside their
// room. As each row must be refused, the setup stays the same from row to row, and rows can be
// added or moved without regard to order.
TEST_F(CloudRules, WhatAPeerMustNotDoIsRefusedAndChangesNothing) {
    WsClient a = connect();
    WsClient b = connect();
    WsClient c = connect();
    const Account alice = registerNew(a, "alice");
    const Account bob = registerNew(b, "bob");
    const Account carol = registerNew(c, "carol");
    // Dave sends nothing after registering. He is needed for a real uid that belongs neither to
    // the sender nor to the owner of the profile.
    WsClient d = connect();
    const Account dave = registerNew(d, "dave");
    // With Alice and Bob already friends, the refusals of Bob below cannot be put down to his
    // being a stranger to her.
    const std::string room = befriend(a, alice, b, bob);
    const std::string privateMessages = "rooms/" + room + "/messages";
    // Placed in a public room, where others may write too, so that refusing an edit or a deletion
    // depends on who wrote the message and not on who is in the room.
    const std::string aliceMessage = "rooms/Genel/messages/" + newDocumentId();
    commitOk(a, {setWrite(aliceMessage, messageFields(alice, "Benim mesajım"), false)});
    const std::string privateMessage = privateMessages + "/" + newDocumentId();
    commitOk(a, {setWrite(privateMessage, messageFields(alice, "Sadece Bob için"), false)});

    // Starts from a message Carol could send and lets the caller change it, so that each row
    // differs from an allowed message in a single field and the refusal can be traced to that
    // field.
    auto carolMessage = [&](auto&& change) {
        json::object fields = messageFields(carol, "Merhaba");
        change(fields);
        return fields;
    };
    // Six rows share this id. That works because none of them may create the document: it reads as
    // null before and after each one.
    const std::string newInGenel = "rooms/Genel/messages/" + newDocumentId();
    const std::string aliceProfile = "users/" + alice.uid;
    const std::string carolProfile = "users/" + carol.uid;

    // One refused commit. The client is a pointer to one of the connections above, which outlive
    // the table.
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
                       // The value has the same $ts form in which times are read back, so it
                       // stands for a proper time that the client chose for itself.
                       f["timestamp"] = json::object{{"$ts", json::array{1, 0}}};
                   }),
                   false)},
         newInGenel},
        {"a message already seen by others",
         &c,
         {setWrite(newInGenel, carolMessage([&](json::object& f) {
                       // Carol's own uid comes first, as in an ordinary message of hers, which
                       // leaves Alice's uid as the one entry that must cause the refusal.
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

    // Turns a path into a value that can be compared before and after a write: the document, null
    // if there is none, or a fixed word for paths that cannot be read. The slash count separates a
    // room document from its messages: rooms/Genel has one slash, rooms/Genel/messages/x has
    // three. For the fixed word the error code decides the row.
    auto state = [&](const std::string& path) -> json::value {
        if (path.starts_with("things/") ||
            (path.starts_with("rooms/") && std::count(path.begin(), path.end(), '/') == 1)) {
            // Nobody may list these collections.
            return "unreadable";
        }
        // Read through Alice's connection, as she has access to the watched profiles, public
        // messages and the private message alike. A new row must watch something she can read.
        const auto doc = readDocument(a, path);
        return doc ? json::value(*doc) : json::value(nullptr);
    };
    // Inside this loop c is the table row and hides Carol's connection of the same name; the
    // sender is c.client. After the loop c is the connection again.
    for (const auto& c : cases) {
        const json::value before = state(c.watched);
        const auto reply = c.client->commit(uniqueBatchId(), c.writes);
        // The exact code is required, so a write turned down for another reason, such as a
        // malformed request, fails the row as well.
        EXPECT_EQ(errorCode(reply), "permission-denied") << c.what << ": " << toText(reply);
        EXPECT_EQ(state(c.watched), before) << c.what << " changed " << c.watched;
    }
    // The refused room writes left the pair's room as it was: Bob still reads its messages, Carol not.
    EXPECT_TRUE(readDocument(b, privateMessage).has_value());

    struct ListenCase {
        std::string what;
        json::object query;
    };
    // All four are tried by Carol. A private room that exists and one that does not must give the
    // same code, so the reply does not tell her which rooms there are.
    const std::vector<ListenCase> listens = {
        {"a private room one is not in", {{"collection", privateMessages}}},
        {"a private room that does not exist", {{"collection", "rooms/nobody_nowhere/messages"}}},
        {"the room documents", {{"collection", "rooms"}}},
        {"a collection outside the layout", {{"collection", "things"}}},
    };
    // Incremented before use, so the four listens take targets 101 to 104. The last check of this
    // test reuses 101, the first refused one, and has to follow if this start value changes.
    std::int64_t target = 100;
    for (const auto& l : listens) {
        const auto reply = c.call("listen", {{"target", ++target}, {"query", l.query}});
        EXPECT_EQ(errorCode(reply), "permission-denied") << l.what << ": " << toText(reply);
    }
    // Waits a moment for frames that should not come: a refused listen must not be followed by a
    // snapshot.
    c.expectNoFrame(300ms);
    // A refused listen leaves its target free; the connection goes on.
    EXPECT_NO_THROW((void)c.listen(101, {{"collection", "rooms/Genel/messages"}}));
}

} // namespace
} // namespace lunvik::test
