// No signed-in account gets unbounded work: listens per connection, writes and bytes per batch,
// stored bytes per account, write rates, and what waits for a reader that does not read.
#include "support/cloud_fixture.h"

#include <fstream>
#include <thread>

namespace lunvik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::size_t kListens = 20;
constexpr std::size_t kQuota = 300'000;

class CloudLimits : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--max-listens-per-connection",
                             std::to_string(kListens),
                             "--max-writes-per-batch",
                             "10",
                             "--max-batch-bytes",
                             "200000",
                             "--max-account-document-bytes",
                             std::to_string(kQuota)};
        startServer(options);
    }
};

json::object messageQuery(const std::string& room) {
    return {{"collection", "rooms/" + room + "/messages"}};
}

TEST_F(CloudLimits, ListensPastTheBoundOfAConnectionAreRefused) {
    WsClient client = connect();
    (void)signUpNew(client, "listener");
    const json::object query = messageQuery("Oyun");
    for (std::size_t target = 1; target <= kListens; ++target) {
        (void)client.listen(static_cast<std::int64_t>(target), query);
    }
    const auto refused = client.awaitReply(client.request("listen", {{"target", 99}, {"query", query}}));
    EXPECT_EQ(errorCode(refused), "resource-exhausted") << toText(refused);

    // An ended listen makes room; another connection has a bound of its own.
    client.unlisten(1);
    (void)client.listen(99, query);
    WsClient other = connect();
    (void)signUpNew(other, "other");
    (void)other.listen(1, query);
}

TEST_F(CloudLimits, BatchesPastTheirBoundsAreRefusedWhole) {
    WsClient client = connect();
    const Account me = registerNew(client, "batcher");
    const std::string profile = "users/" + me.uid;
    const std::string big(30'000, 'b');
    struct Case {
        const char* name;
        json::array writes;
    };
    std::vector<Case> cases;
    {
        json::array writes;
        for (int i = 0; i < 11; ++i) {
            writes.push_back(
                setWrite("rooms/Genel/messages/" + newDocumentId(), messageFields(me, "hi"), false));
        }
        cases.push_back({"eleven writes", std::move(writes)});
    }
    {
        // Each write of the same document counts: seven copies of 30 kB pass 200,000 bytes.
        json::array writes;
        for (int i = 0; i < 7; ++i) {
            writes.push_back(updateWrite(profile, {{"displayName", big + std::to_string(i)}}));
        }
        cases.push_back({"seven large updates of one document", std::move(writes)});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = client.commit(uniqueBatchId(), c.writes);
        EXPECT_EQ(errorCode(reply), "resource-exhausted") << toText(reply);
    }
    EXPECT_EQ(readData(client, profile).at("displayName"), me.user.at("displayName"));
}

TEST_F(CloudLimits, WritesToOneDocumentInABatchAreOneVersionAndOneChange) {
    WsClient client = connect();
    const Account me = registerNew(client, "repeater");
    const std::string profile = "users/" + me.uid;
    WsClient watcher = connect();
    (void)signUpNew(watcher, "watcher");
    (void)watcher.listen(1, {{"collection", "users"}});

    const auto reply = client.commit(uniqueBatchId(), {updateWrite(profile, {{"displayName", "one"}}),
                                                       updateWrite(profile, {{"displayName", "two"}}),
                                                       updateWrite(profile, {{"photoURL", "three"}})});
    ASSERT_EQ(errorCode(reply), "") << toText(reply);
    const auto event = watcher.awaitEvent(1);
    ASSERT_EQ(event.at("event"), "changes") << toText(event);
    const auto& changes = event.at("changes").as_array();
    ASSERT_EQ(changes.size(), 1u) << toText(event);
    const auto& doc = changes.at(0).at("doc").as_object();
    EXPECT_EQ(doc.at("data").at("displayName"), "two");
    EXPECT_EQ(doc.at("data").at("photoURL"), "three");
    EXPECT_EQ(doc.at("seq").to_number<std::uint64_t>(), seqOf(reply));
    watcher.expectNoFrame();
}

TEST_F(CloudLimits, AnAccountsDocumentsStayWithinItsQuota) {
    WsClient client = connect();
    const Account me = signUpNew(client, "hoarder");
    const std::string text(60'000, 'q');
    std::vector<std::string> stored;
    json::object last;
    for (int i = 0; i < 10; ++i) {
        const std::string path = "rooms/Arkadaşlar/messages/" + newDocumentId();
        last = client.commit(uniqueBatchId(), {setWrite(path, messageFields(me, text), false)});
        if (!errorCode(last).empty()) {
            break;
        }
        stored.push_back(path);
    }
    EXPECT_EQ(errorCode(last), "resource-exhausted") << toText(last);
    EXPECT_GE(stored.size(), 3u);
    EXPECT_LE(stored.size() * text.size(), kQuota);

    // Another account is not touched by it; a delete gives room back.
    WsClient other = connect();
    const Account someone = signUpNew(other, "someone");
    EXPECT_EQ(
        errorCode(other.commit(uniqueBatchId(), {setWrite("rooms/Arkadaşlar/messages/" + newDocumentId(),
                                                          messageFields(someone, text), false)})),
        "");
    ASSERT_EQ(errorCode(client.commit(uniqueBatchId(), {deleteWrite(stored.back())})), "");
    EXPECT_EQ(
        errorCode(client.commit(uniqueBatchId(), {setWrite("rooms/Arkadaşlar/messages/" + newDocumentId(),
                                                           messageFields(me, text), false)})),
        "");
}

class CloudAccountRates : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--account-commits-per-second", "0.1",  "--account-commit-burst", "5",
                             "--account-bytes-per-second",   "1000", "--account-bytes-burst",  "200000",
                             "--account-listens-per-second", "0.1",  "--account-listen-burst", "5"};
        startServer(options);
    }
};

TEST_F(CloudAccountRates, AnAccountPastItsRateIsRefusedAndOthersAreNot) {
    WsClient client = connect();
    const Account me = signUpNew(client, "hasty");
    int accepted = 0;
    json::object reply;
    for (int i = 0; i < 8; ++i) {
        reply = client.commit(uniqueBatchId(), {setWrite("rooms/Oyun/messages/" + newDocumentId(),
                                                         messageFields(me, "quick"), false)});
        if (!errorCode(reply).empty()) {
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(errorCode(reply), "resource-exhausted") << toText(reply);
    EXPECT_GE(accepted, 4);
    EXPECT_LE(accepted, 6);

    // The same account on another connection shares the buckets; another account has its own.
    WsClient again = connect();
    (void)again.signIn(me.email, me.password);
    EXPECT_EQ(errorCode(again.commit(uniqueBatchId(), {setWrite("rooms/Oyun/messages/" + newDocumentId(),
                                                                messageFields(me, "again"), false)})),
              "resource-exhausted");
    WsClient other = connect();
    const Account someone = signUpNew(other, "patient");
    EXPECT_EQ(errorCode(other.commit(uniqueBatchId(), {setWrite("rooms/Oyun/messages/" + newDocumentId(),
                                                                messageFields(someone, "calm"), false)})),
              "");

    // Bytes: a burst of 200,000 takes three 90 kB messages at most.
    WsClient bulky = connect();
    const Account heavy = signUpNew(bulky, "bulky");
    const std::string text(90'000, 'z');
    int large = 0;
    for (int i = 0; i < 4; ++i) {
        reply = bulky.commit(uniqueBatchId(), {setWrite("rooms/Oyun/messages/" + newDocumentId(),
                                                        messageFields(heavy, text), false)});
        if (!errorCode(reply).empty()) {
            break;
        }
        ++large;
    }
    EXPECT_EQ(errorCode(reply), "resource-exhausted") << toText(reply);
    EXPECT_LE(large, 3);
}

// Each listen may read the store: an account that listens again and again is refused past its
// rate, pages older included, on all its connections; another account is not.
TEST_F(CloudAccountRates, ListensAndPagesOlderPastTheAccountsRateAreRefused) {
    WsClient client = connect();
    const Account me = signUpNew(client, "relistening");
    const json::object window{{"collection", "rooms/Oyun/messages"},
                              {"orderBy", json::array{"timestamp", "desc"}}};
    int accepted = 0;
    json::object reply;
    for (std::int64_t target = 1; target <= 8; ++target) {
        reply = client.awaitReply(
            client.request("listen", {{"target", target}, {"query", window}, {"window", true}}));
        if (!errorCode(reply).empty()) {
            break;
        }
        (void)client.awaitEvent(target);
        ++accepted;
    }
    EXPECT_EQ(errorCode(reply), "resource-exhausted") << toText(reply);
    EXPECT_EQ(str(reply.at("error").at("message")),
              "This account reads too much too fast; try again in a moment.");
    EXPECT_GE(accepted, 4);
    EXPECT_LE(accepted, 6);
    EXPECT_EQ(errorCode(client.awaitReply(client.request("loadOlder", {{"target", 1}}))),
              "resource-exhausted");

    WsClient again = connect();
    (void)again.signIn(me.email, me.password);
    EXPECT_EQ(errorCode(again.awaitReply(again.request("listen", {{"target", 1}, {"query", window}}))),
              "resource-exhausted");
    WsClient other = connect();
    (void)signUpNew(other, "calm-reader");
    EXPECT_EQ(errorCode(other.awaitReply(other.request("listen", {{"target", 1}, {"query", window}}))), "");
}

TEST_F(CloudAccountRates, ARefusedConnectionReadsNothingMoreForAWhile) {
    WsClient client = connect();
    const Account me = signUpNew(client, "retrying");
    json::object reply;
    for (int i = 0; i < 8 && errorCode(reply).empty(); ++i) {
        reply = client.commit(uniqueBatchId(), {setWrite("rooms/Oyun/messages/" + newDocumentId(),
                                                         messageFields(me, "again and again"), false)});
    }
    ASSERT_EQ(errorCode(reply), "resource-exhausted") << toText(reply);
    // The account could write again in ten seconds: the connection waits its longest pause, a second.
    const auto refused = std::chrono::steady_clock::now();
    const json::object next = client.awaitReply(client.request("unlisten", {{"target", 7}}), 10s);
    const auto waited = std::chrono::steady_clock::now() - refused;
    EXPECT_EQ(errorCode(next), "") << toText(next);
    EXPECT_GE(waited, 800ms);
    EXPECT_LT(waited, 5s);
}

class CloudUnreadResults : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--account-bytes-per-second", "0", "--max-outgoing-bytes", "4194304"};
        startServer(options);
    }

protected:
    static constexpr int kMessages = 30; // of 900 KiB: about 27 MiB

    void fill(const std::string& room) {
        WsClient writer = connect();
        const Account author = signUpNew(writer, "author");
        const std::string text(900 * 1024, 'r');
        std::vector<std::int64_t> pending;
        for (int i = 0; i < kMessages; ++i) {
            pending.push_back(writer.request(
                "commit", {{"batch", uniqueBatchId()},
                           {"writes", json::array{setWrite(room + "/" + newDocumentId(),
                                                           messageFields(author, text), false)}}}));
        }
        for (std::int64_t id : pending) {
            ASSERT_EQ(errorCode(writer.awaitReply(id, 60s)), "");
        }
    }
};

// The parts of a long result are made as the reader takes them: readers that stop reading cost the
// server no copy of it, and the one that reads again gets all of it.
TEST_F(CloudUnreadResults, ReadersThatDoNotReadHoldNoCopyOfTheirResult) {
    const std::string room = "rooms/Genel/messages";
    ASSERT_NO_FATAL_FAILURE(fill(room));
    std::this_thread::sleep_for(500ms);
    const std::size_t before = residentBytes(server().pid());

    std::vector<WsClient> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(connect());
        (void)signUpNew(readers.back(), "paused");
        (void)readers.back().request("listen", {{"target", 1}, {"query", {{"collection", room}}}});
    }
    std::this_thread::sleep_for(2s);
    const std::size_t during = residentBytes(server().pid());
    // Eight copies would be over 200 MiB; a part in flight and the sockets' buffers are a few each.
    EXPECT_LT(during, before + (96u << 20))
        << "before " << (before >> 20) << " MiB, with 8 unread results " << (during >> 20) << " MiB";

    std::size_t docs = 0;
    for (bool more = true; more;) {
        const auto part = readers.front().awaitEvent(1, 60s);
        ASSERT_EQ(part.at("event"), "snapshot") << toText(part);
        docs += part.at("docs").as_array().size();
        more = part.contains("more");
    }
    EXPECT_EQ(docs, static_cast<std::size_t>(kMessages));
}

// A reader that stops reading and listens again and again: what waited for each listen it ended
// (the rest of its result) goes at the unlisten, so that it pins neither documents nor time.
TEST_F(CloudUnreadResults, WhatWaitsForAnEndedListenGoesAtItsUnlisten) {
    const std::string room = "rooms/Oyun/messages";
    ASSERT_NO_FATAL_FAILURE(fill(room));
    WsClient reader = connect();
    (void)signUpNew(reader, "relistening");
    constexpr int kPairs = 5;
    std::vector<std::int64_t> unlistens;
    for (int i = 0; i < kPairs; ++i) {
        (void)reader.request("listen", {{"target", 1}, {"query", {{"collection", room}}}});
        unlistens.push_back(reader.request("unlisten", {{"target", 1}}));
    }
    std::this_thread::sleep_for(2s); // all of it reaches the server while the reader reads nothing
    std::size_t docs = 0;
    std::size_t answered = 0;
    while (answered < unlistens.size()) {
        const auto frame = reader.nextFrame(60s);
        ASSERT_TRUE(frame.has_value()) << "the connection ended";
        if (frame->contains("event")) {
            ASSERT_EQ(frame->at("event"), "snapshot") << toText(*frame);
            docs += frame->at("docs").as_array().size();
        } else if (frame->at("id").as_int64() == unlistens[answered]) {
            ++answered;
        }
    }
    // Each whole result would be 30 documents; what the socket held before each unlisten came is less.
    EXPECT_LT(docs, static_cast<std::size_t>(kPairs * kMessages))
        << docs << " documents of ended listens came";
    reader.expectNoFrame(500ms);
}

} // namespace
} // namespace lunvik::test
