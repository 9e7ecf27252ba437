// What an acknowledgement promises: a commit survives kill -9, a batch id is applied once across
// reconnects and restarts, and a stop keeps every commit it acknowledged.
#include "support/cloud_fixture.h"

#include <gtest/gtest.h>
#include <map>

namespace lunvik::test {
namespace {

namespace json = boost::json;

class CloudDurability : public CloudTest {};

TEST_F(CloudDurability, AcknowledgedCommitsSurviveKill9) {
    WsClient client = connect();
    const Account me = signUpNew(client, "durable");
    const std::string mine = "users/" + me.uid;
    const std::string message = "rooms/Genel/messages/" + newDocumentId();

    // Pipelined, so that several commits share the server's group writes.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(client.request(
            "commit", {{"batch", uniqueBatchId()},
                       {"writes", json::array{setWrite(mine, {{"f" + std::to_string(i), i}})}}}));
    }
    ids.push_back(client.request(
        "commit", {{"batch", uniqueBatchId()},
                   {"writes", json::array{setWrite(message, messageFields(me, "kalıcı"), false)}}}));
    std::uint64_t lastSeq = 0;
    for (const auto id : ids) {
        const auto reply = client.awaitReply(id);
        ASSERT_EQ(errorCode(reply), "") << toText(reply);
        lastSeq = std::max(lastSeq, seqOf(reply));
    }
    server().kill9();
    server().restart();

    WsClient after = connect();
    EXPECT_EQ(str(after.resume(me.token).at("uid")), me.uid) << "the session was acknowledged too";
    const auto doc = readData(after, mine);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(doc.if_contains("f" + std::to_string(i)) ? doc.at("f" + std::to_string(i))
                                                           : json::value(nullptr),
                  i)
            << toText(doc);
    }
    const auto snapshot = after.listen(1, {{"collection", "rooms/Genel/messages"}});
    bool found = false;
    for (const auto& d : snapshot.at("docs").as_array()) {
        if (message.ends_with(std::string(d.at("id").as_string()))) {
            found = true;
            EXPECT_EQ(d.at("data").at("text"), "kalıcı");
        }
    }
    EXPECT_TRUE(found) << "the acknowledged message is gone after the restart";

    // Sequence numbers go on from where they were.
    const auto next = after.commit(uniqueBatchId(), {setWrite(mine, {{"after", true}})});
    EXPECT_GT(seqOf(next), lastSeq);
}

TEST_F(CloudDurability, AResentBatchIsAppliedOnce) {
    WsClient client = connect();
    const Account me = signUpNew(client, "resend");
    const std::string mine = "users/" + me.uid;
    const std::string message = "rooms/Genel/messages/" + newDocumentId();
    const std::string batch = uniqueBatchId();
    const json::array writes{
        setWrite(mine, {{"tokens", arrayUnion({json::value(uniqueBatchId())})}, {"count", 1}}),
        setWrite(message, messageFields(me, "bir kez"), false)};

    const auto first = client.commit(batch, writes);
    ASSERT_EQ(errorCode(first), "") << toText(first);
    const auto profile = readDocument(client, mine);
    const auto sent = readDocument(client, message);
    ASSERT_TRUE(profile && sent);

    auto unchanged = [&](WsClient& reader, const char* when) {
        EXPECT_EQ(readDocument(reader, mine), profile) << when;
        EXPECT_EQ(readDocument(reader, message), sent) << when;
    };

    // The same batch again on the same connection, and with other writes under the same id.
    auto again = client.commit(batch, writes);
    EXPECT_EQ(resultOf(again), resultOf(first)) << "a resent batch answers as the first application";
    again = client.commit(batch, {setWrite(mine, {{"count", 2}, {"other", true}})});
    EXPECT_EQ(resultOf(again), resultOf(first));
    unchanged(client, "after resending on the same connection");

    // Another account's batch of the same id is its own.
    WsClient other = connect();
    const Account someone = signUpNew(other, "someone");
    const auto theirs = other.commit(batch, {setWrite("users/" + someone.uid, {{"count", 1}})});
    ASSERT_EQ(errorCode(theirs), "") << toText(theirs);
    EXPECT_NE(seqOf(theirs), seqOf(first));

    // After a crash and a reconnect.
    server().kill9();
    server().restart();
    WsClient reconnected = connect();
    (void)reconnected.resume(me.token);
    again = reconnected.commit(batch, writes);
    EXPECT_EQ(errorCode(again), "") << toText(again);
    EXPECT_EQ(seqOf(again), seqOf(first));
    EXPECT_EQ(resultOf(again).at("time"), resultOf(first).at("time"));
    unchanged(reconnected, "after resending past a restart");
}

TEST_F(CloudDurability, AStopKeepsEveryCommitItAcknowledged) {
    WsClient client = connect();
    const Account me = signUpNew(client, "stopping");
    const std::string mine = "users/" + me.uid;
    std::map<std::int64_t, int> fieldOf;
    for (int i = 0; i < 50; ++i) {
        const auto id = client.request(
            "commit", {{"batch", uniqueBatchId()},
                       {"writes", json::array{setWrite(mine, {{"g" + std::to_string(i), i}})}}});
        fieldOf[id] = i;
    }
    EXPECT_EQ(server().stop(), 0) << server().stderrText();

    // Replies that were sent before the end are still in our socket.
    std::vector<int> acknowledged;
    while (auto frame = client.nextFrame(2s)) {
        const auto* id = frame->if_contains("id");
        if (id != nullptr && frame->contains("result") && fieldOf.contains(id->to_number<std::int64_t>())) {
            acknowledged.push_back(fieldOf[id->to_number<std::int64_t>()]);
        }
    }
    server().restart();
    WsClient after = connect();
    (void)after.resume(me.token);
    const auto doc = readDocument(after, mine);
    for (const int i : acknowledged) {
        ASSERT_TRUE(doc.has_value()) << "acknowledged commits are lost";
        EXPECT_TRUE(doc->at("data").as_object().contains("g" + std::to_string(i)))
            << "commit " << i << " was lost";
    }
}

} // namespace
} // namespace lunvik::test
