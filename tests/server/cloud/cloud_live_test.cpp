// Live queries between connections: each commit's changes with their positions, the window of a
// limited query, silence for commits that change nothing visible, and unlisten.
#include "support/cloud_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace lunvik::test {
namespace {

namespace json = boost::json;

class CloudLive : public CloudTest {
public:
    // Long rooms are written at once, faster than one account's byte rate.
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--account-bytes-per-second", "0"};
        startServer(options);
    }
};

// Awaits the changes event of `target`, checks its seq and applies it to `docs`.
json::array expectChanges(WsClient& client, std::int64_t target, std::uint64_t seq,
                          std::vector<json::object>& docs) {
    const auto event = client.awaitEvent(target);
    EXPECT_EQ(event.at("event"), "changes") << toText(event);
    EXPECT_EQ(event.at("seq").to_number<std::uint64_t>(), seq) << toText(event);
    const auto& changes = event.at("changes").as_array();
    applyChanges(docs, changes);
    return changes;
}

json::object commitOk(WsClient& client, json::array writes) {
    auto reply = client.commit(uniqueBatchId(), std::move(writes));
    EXPECT_EQ(errorCode(reply), "") << toText(reply);
    return reply;
}

TEST_F(CloudLive, TwoPeopleSeeEachOthersMessagesChangeByChange) {
    WsClient a = connect();
    WsClient b = connect();
    const Account alice = registerNew(a, "alice");
    const Account bob = registerNew(b, "bob");
    const std::string room = befriend(a, alice, b, bob);
    const std::string messages = "rooms/" + room + "/messages";
    const json::object query{{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}};

    std::vector<json::object> seenByA = docsOf(a.listen(1, query));
    std::vector<json::object> seenByB = docsOf(b.listen(7, query));
    EXPECT_TRUE(seenByA.empty());
    EXPECT_TRUE(seenByB.empty());

    const std::string first = newDocumentId();
    auto reply = commitOk(a, {setWrite(messages + "/" + first, messageFields(alice, "Merhaba"), false)});
    for (auto* side : {&seenByA, &seenByB}) {
        WsClient& client = side == &seenByA ? a : b;
        const auto changes = expectChanges(client, side == &seenByA ? 1 : 7, seqOf(reply), *side);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].at("type"), "added");
        EXPECT_EQ(changes[0].at("newIndex"), 0);
        const auto& doc = changes[0].at("doc");
        EXPECT_EQ(str(doc.at("id")), first);
        EXPECT_EQ(doc.at("seq").to_number<std::uint64_t>(), seqOf(reply));
        EXPECT_EQ(doc.at("data").at("timestamp"), resultOf(reply).at("time"));
        EXPECT_EQ(doc.at("data").at("text"), "Merhaba");
    }

    // The newer message comes first.
    const std::string second = newDocumentId();
    reply = commitOk(b, {setWrite(messages + "/" + second, messageFields(bob, "Selam"), false)});
    auto changes = expectChanges(a, 1, seqOf(reply), seenByA);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("type"), "added");
    EXPECT_EQ(changes[0].at("newIndex"), 0);
    (void)expectChanges(b, 7, seqOf(reply), seenByB);

    // Bob sees Alice's message: it stays where it is.
    reply =
        commitOk(b, {updateWrite(messages + "/" + first, {{"seenBy", arrayUnion({json::value(bob.uid)})}})});
    changes = expectChanges(a, 1, seqOf(reply), seenByA);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("type"), "modified");
    EXPECT_EQ(changes[0].at("oldIndex"), 1);
    EXPECT_EQ(changes[0].at("newIndex"), 1);
    EXPECT_EQ(changes[0].at("doc").at("data").at("seenBy"),
              (json::array{json::value(alice.uid), json::value(bob.uid)}));
    (void)expectChanges(b, 7, seqOf(reply), seenByB);

    reply = commitOk(a, {updateWrite(messages + "/" + first, {{"text", "Merhaba!"}})});
    (void)expectChanges(a, 1, seqOf(reply), seenByA);
    changes = expectChanges(b, 7, seqOf(reply), seenByB);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("doc").at("data").at("text"), "Merhaba!");

    reply = commitOk(b, {deleteWrite(messages + "/" + second)});
    changes = expectChanges(a, 1, seqOf(reply), seenByA);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("type"), "removed");
    EXPECT_EQ(changes[0].at("oldIndex"), 0);
    EXPECT_EQ(str(changes[0].at("id")), second);
    (void)expectChanges(b, 7, seqOf(reply), seenByB);

    // What both built change by change is what a new listener gets in one snapshot.
    const auto now = readQuery(a, query);
    EXPECT_EQ(idsOf(seenByA), idsOf(now));
    EXPECT_EQ(idsOf(seenByB), idsOf(now));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(seenByA[0], now[0]);
    EXPECT_EQ(seenByB[0], now[0]);
}

TEST_F(CloudLive, ALimitedWindowBringsTheNextDocumentIn) {
    // 21 people whose e-mails share a prefix, as the people search lists them (20 at most, by id).
    WsClient writer = connect();
    std::vector<Account> people;
    for (int i = 0; i < 21; ++i) {
        people.push_back(registerNew(writer, "window"));
    }
    std::sort(people.begin(), people.end(), [](const Account& x, const Account& y) { return x.uid < y.uid; });

    WsClient reader = connect();
    (void)signUpNew(reader, "reader");
    const json::object query{{"collection", "users"},
                             {"where", json::array{json::array{"email", ">=", "window."},
                                                   json::array{"email", "<", "window.\uf8ff"}}},
                             {"limit", 20}};
    auto list = docsOf(reader.listen(3, query));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back(people[i].uid);
    }
    ASSERT_EQ(idsOf(list), expected);

    // One of the twenty goes away.
    WsClient owner = connect();
    (void)owner.resume(people[3].token);
    const auto reply = commitOk(owner, {deleteWrite("users/" + people[3].uid)});
    const auto changes = expectChanges(reader, 3, seqOf(reply), list);
    expected.erase(expected.begin() + 3);
    expected.push_back(people[20].uid);
    EXPECT_EQ(idsOf(list), expected);
    ASSERT_EQ(changes.size(), 2u) << toText(changes);
    const json::object* removed = nullptr;
    const json::object* added = nullptr;
    for (const auto& change : changes) {
        (change.at("type") == "removed" ? removed : added) = &change.as_object();
    }
    ASSERT_TRUE(removed != nullptr && added != nullptr) << toText(changes);
    EXPECT_EQ(str(removed->at("id")), people[3].uid);
    EXPECT_EQ(removed->at("oldIndex"), 3);
    EXPECT_EQ(added->at("type"), "added");
    EXPECT_EQ(str(added->at("doc").at("id")), people[20].uid);
    EXPECT_EQ(added->at("newIndex"), 19);
}

TEST_F(CloudLive, ACommitThatChangesNothingVisibleSendsNothing) {
    WsClient client = connect();
    const Account me = signUpNew(client, "quiet");
    WsClient other = connect();
    const Account stranger = signUpNew(other, "stranger");
    const std::string group = "quiet-" + uniqueBatchId();
    const json::object query{{"collection", "users"},
                             {"where", json::array{json::array{"group", ">=", group},
                                                   json::array{"group", "<", group + "\uf8ff"}}}};
    std::vector<json::object> list = docsOf(client.listen(9, query));
    ASSERT_TRUE(list.empty());

    const std::string mine = "users/" + me.uid;
    auto reply = commitOk(client, {setWrite(mine, {{"group", group}, {"n", 1}, {"tags", json::array{"a"}}})});
    (void)expectChanges(client, 9, seqOf(reply), list);

    // The same values again, a union of what is there, a removal of what is not, and a write to a
    // document outside the query.
    commitOk(client, {setWrite(mine, {{"n", 1}})});
    commitOk(client, {setWrite(mine, {{"tags", arrayUnion({"a"})}})});
    commitOk(client, {setWrite(mine, {{"tags", arrayRemove({"zzz"})}})});
    commitOk(other, {setWrite("users/" + stranger.uid, {{"group", "elsewhere"}, {"n", 1}})});

    // The next event is that of the next visible change.
    reply = commitOk(client, {setWrite(mine, {{"n", 2}})});
    const auto changes = expectChanges(client, 9, seqOf(reply), list);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("type"), "modified");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("data").at("n"), 2);
}

TEST_F(CloudLive, UnlistenStopsOnlyThatTarget) {
    WsClient client = connect();
    const Account me = signUpNew(client, "unlisten");
    WsClient watcher = connect();
    (void)signUpNew(watcher, "watcher");
    const std::string group = "unlisten-" + uniqueBatchId();
    const json::object query{{"collection", "users"},
                             {"where", json::array{json::array{"group", ">=", group},
                                                   json::array{"group", "<", group + "\uf8ff"}}}};
    // Two targets of one query on one connection, and the same query elsewhere.
    std::vector<json::object> kept = docsOf(client.listen(1, query));
    (void)client.listen(2, query);
    std::vector<json::object> watched = docsOf(watcher.listen(1, query));

    const std::string mine = "users/" + me.uid;
    auto reply = commitOk(client, {setWrite(mine, {{"group", group}, {"n", 1}})});
    (void)expectChanges(client, 1, seqOf(reply), kept);
    std::vector<json::object> dropped;
    (void)expectChanges(client, 2, seqOf(reply), dropped);
    (void)expectChanges(watcher, 1, seqOf(reply), watched);

    client.unlisten(2);
    reply = commitOk(client, {setWrite(mine, {{"n", 2}})});
    (void)expectChanges(client, 1, seqOf(reply), kept);
    (void)expectChanges(watcher, 1, seqOf(reply), watched);

    // A connection that goes away takes its listens with it; the others go on.
    watcher.close();
    reply = commitOk(client, {setWrite(mine, {{"n", 3}})});
    (void)expectChanges(client, 1, seqOf(reply), kept);
    client.expectNoFrame(300ms); // nothing for target 2
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].at("data").at("n"), 3);

    // The target number is free again.
    const auto again = client.listen(2, query);
    EXPECT_EQ(idsOf(again.at("docs").as_array()), idsOf(kept));
}

// A long room's result comes in parts that together are the whole result, in query order.
TEST_F(CloudLive, ALargeResultComesInPartsInQueryOrder) {
    WsClient a = connect();
    const Account alice = registerNew(a, "alice");
    const std::string messages = "rooms/Genel/messages";
    constexpr int kMessages = 12000;
    std::vector<std::int64_t> inFlight;
    for (int sent = 0; sent < kMessages;) {
        json::array writes;
        for (int i = 0; i < 500; ++i, ++sent) {
            writes.push_back(setWrite(messages + "/" + newDocumentId(), messageFields(alice, "m"), false));
        }
        inFlight.push_back(a.request("commit", {{"batch", uniqueBatchId()}, {"writes", std::move(writes)}}));
    }
    for (std::int64_t id : inFlight) {
        ASSERT_EQ(errorCode(a.awaitReply(id)), "");
    }

    WsClient b = connect();
    (void)registerNew(b, "bob");
    const auto snapshot =
        b.listen(3, json::object{{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}});
    EXPECT_GE(snapshot.at("parts").as_int64(), 2);
    const auto docs = docsOf(snapshot);
    ASSERT_EQ(docs.size(), static_cast<std::size_t>(kMessages));
    for (std::size_t i = 1; i < docs.size(); ++i) {
        const auto& newer = docs[i - 1].at("data").at("timestamp").at("$ts").as_array();
        const auto& older = docs[i].at("data").at("timestamp").at("$ts").as_array();
        const auto key = [](const json::array& t) {
            return std::make_pair(t[0].as_int64(), t[1].as_int64());
        };
        ASSERT_GE(key(newer), key(older)) << "at " << i;
    }
}

} // namespace
} // namespace lunvik::test
