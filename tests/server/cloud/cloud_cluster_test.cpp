// Several instances on one PostgreSQL and one NATS: a commit on any instance reaches the live queries
// of every instance once, in sequence order, with its batch's writes together; views converge to the
// store when instances write one document at once, and when the bus loses what was sent.
#include "server/infra/postgresql.h"
#include "support/cloud_cluster.h"
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace lunvik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class CloudClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            ClusterOptions options;
            options.server.extraArgs = {"--account-bytes-per-second", "0", "--account-commits-per-second", "0"};
            cluster = std::make_unique<CloudCluster>(options);
        } catch (const std::exception& e) {
            startError = e.what();
        }
    }
    static void TearDownTestSuite() { cluster.reset(); }

    void SetUp() override { ASSERT_TRUE(cluster) << "the cluster did not start: " << startError; }
    void TearDown() override {
        if (HasFailure() && cluster) {
            std::cerr << cluster->logs();
        }
    }

    // Two friends, the first on instance A and the second on instance B, and the query of their
    // private room's messages, newest first.
    struct Friends {
        WsClient a;
        WsClient b;
        Account alice;
        Account bob;
        std::string messages;
        json::object query;
    };
    static Friends friendsOnTwoInstances(std::string_view first, std::string_view second) {
        Friends f{cluster->connectTo(0), cluster->connectTo(1), {}, {}, {}, {}};
        f.alice = registerAccount(f.a, first);
        f.bob = registerAccount(f.b, second);
        f.messages = "rooms/" + befriend(f.a, f.alice, f.b, f.bob) + "/messages";
        f.query = {{"collection", f.messages}, {"orderBy", json::array{"timestamp", "desc"}}};
        return f;
    }

    static inline std::unique_ptr<CloudCluster> cluster;
    static inline std::string startError;
};

json::object commitOk(WsClient& client, json::array writes) {
    auto reply = client.commit(uniqueBatchId(), std::move(writes));
    EXPECT_EQ(errorCode(reply), "") << toText(reply);
    return reply;
}

// One sample of an instance's GET /metrics, with the admin key the instances share (the first one's);
// -1 when absent.
double metricOf(const ServerProcess& first, const ServerProcess& instance, const std::string& sample) {
    HttpRequest request;
    request.target = "/metrics";
    request.headers = {{"Authorization", "Bearer " + adminKeyOf(first)}};
    const HttpReply reply = httpRequest(instance.host(), instance.port(), request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto at = reply.body.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::strtod(reply.body.c_str() + at + sample.size() + 2, nullptr);
}

std::uint64_t seqOf(const json::object& reply) {
    return resultOf(reply).at("seq").to_number<std::uint64_t>();
}

// What a listener holds: each change event applied in turn, its sequence checked to grow.
struct Follower {
    WsClient& client;
    std::int64_t target;
    std::vector<json::object> docs;
    std::uint64_t lastSeq = 0;

    // Takes events until the view holds a document of `seq` or later; false on a timeout.
    bool until(std::uint64_t seq) {
        while (lastSeq < seq) {
            const auto event = client.awaitEvent(target);
            if (event.at("event") != "changes") {
                ADD_FAILURE() << toText(event);
                return false;
            }
            const auto eventSeq = event.at("seq").to_number<std::uint64_t>();
            EXPECT_GT(eventSeq, lastSeq) << "a change came twice or out of order: " << toText(event);
            lastSeq = eventSeq;
            applyChanges(docs, event.at("changes").as_array());
        }
        return true;
    }
};

std::string textOf(const std::vector<json::object>& docs) {
    std::string out;
    for (const auto& d : docs) {
        out += str(d.at("id")) + "@" + std::to_string(d.at("seq").to_number<std::uint64_t>()) + "=" +
               toText(d.at("data")) + "\n";
    }
    return out;
}

TEST_F(CloudClusterTest, CommitsOnEitherInstanceReachEveryListenerOnceInOrderWithTheirBatch) {
    auto [a, b, alice, bob, messages, query] = friendsOnTwoInstances("alice", "bob");
    Follower onA{a, 1, docsOf(a.listen(1, query))};
    Follower onB{b, 2, docsOf(b.listen(2, query))};

    std::uint64_t last = 0;
    for (int i = 0; i < 10; ++i) {
        WsClient& writer = i % 2 == 0 ? a : b;
        const Account& who = i % 2 == 0 ? alice : bob;
        last = seqOf(commitOk(
            writer, {setWrite(messages + "/" + newDocumentId(), messageFields(who, "m" + std::to_string(i)), false)}));
    }
    ASSERT_TRUE(onA.until(last));
    ASSERT_TRUE(onB.until(last));
    EXPECT_EQ(onA.docs.size(), 10u);
    EXPECT_EQ(textOf(onA.docs), textOf(onB.docs));

    // One batch of two writes on instance A is one change event on instance B.
    const std::string x = newDocumentId();
    const std::string y = newDocumentId();
    const auto both = commitOk(a, {setWrite(messages + "/" + x, messageFields(alice, "x"), false),
                                   setWrite(messages + "/" + y, messageFields(alice, "y"), false)});
    const auto event = b.awaitEvent(2);
    EXPECT_EQ(event.at("seq").to_number<std::uint64_t>(), seqOf(both));
    EXPECT_EQ(event.at("changes").as_array().size(), 2u) << toText(event);
    applyChanges(onB.docs, event.at("changes").as_array());
    onB.lastSeq = seqOf(both);
    ASSERT_TRUE(onA.until(seqOf(both)));
    a.expectNoFrame(200ms);
    b.expectNoFrame(200ms);

    // A reader who comes later, on either instance, reads what both hold.
    for (const auto& [i, who] : {std::pair{0u, &alice}, std::pair{1u, &bob}}) {
        WsClient late = cluster->connectTo(i);
        (void)late.signIn(who->email, std::string(kPassword));
        EXPECT_EQ(textOf(docsOf(late.listen(9, query))), textOf(onA.docs)) << "instance " << i;
    }
}

TEST_F(CloudClusterTest, TwoInstancesWritingOneDocumentAtOnceConvergeToTheStore) {
    WsClient a = cluster->connectTo(0);
    const Account alice = registerAccount(a, "writer");
    const std::string message = "rooms/Genel/messages/" + newDocumentId();
    (void)commitOk(a, {setWrite(message, messageFields(alice, "v0"), false)});
    const json::object query{{"collection", "rooms/Genel/messages"}, {"orderBy", json::array{"timestamp", "desc"}},
                             {"limit", 5}};
    WsClient watchA = cluster->connectTo(0);
    WsClient watchB = cluster->connectTo(1);
    (void)registerAccount(watchA, "watchA");
    (void)registerAccount(watchB, "watchB");
    Follower onA{watchA, 1, docsOf(watchA.listen(1, query))};
    Follower onB{watchB, 1, docsOf(watchB.listen(1, query))};

    // Alice edits on instance A while eight readers on instance B mark the message seen.
    std::vector<WsClient> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(cluster->connectTo(1));
    }
    std::vector<Account> readerAccounts;
    for (auto& r : readers) {
        readerAccounts.push_back(registerAccount(r, "reader"));
    }
    std::atomic<std::uint64_t> highest{0};
    auto note = [&](const json::object& reply) {
        std::uint64_t seq = seqOf(reply);
        std::uint64_t seen = highest.load();
        while (seq > seen && !highest.compare_exchange_weak(seen, seq)) {
        }
    };
    std::thread editor([&] {
        for (int i = 1; i <= 20; ++i) {
            note(commitOk(a, {updateWrite(message, {{"text", "v" + std::to_string(i)}})}));
        }
    });
    std::vector<std::thread> markers;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        markers.emplace_back([&, i] {
            note(commitOk(readers[i], {updateWrite(message, {{"seenBy", arrayUnion({json::value(readerAccounts[i].uid)})}})}));
        });
    }
    editor.join();
    for (auto& t : markers) {
        t.join();
    }
    ASSERT_TRUE(onA.until(highest.load()));
    ASSERT_TRUE(onB.until(highest.load()));
    const auto stored = readDocument(a, message);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(str(stored->at("data").at("text")), "v20");
    EXPECT_EQ(stored->at("data").at("seenBy").as_array().size(), readers.size() + 1); // and the sender
    for (const auto* view : {&onA.docs, &onB.docs}) {
        const auto it = std::find_if(view->begin(), view->end(),
                                     [&](const json::object& d) { return "rooms/Genel/messages/" + str(d.at("id")) == message; });
        ASSERT_NE(it, view->end());
        EXPECT_EQ(toText(it->at("data")), toText(stored->at("data")));
        EXPECT_EQ(it->at("seq"), stored->at("seq"));
    }
}

// Instance A keeps one group's commit out while it reads the next group on a second session. When
// the group out loses a race (here: instance B made the same document first), the group read behind
// it is undone, the one out goes again alone on what it then finds, and the next one after it: both
// are acknowledged, in that order, and every view gets each commit once.
TEST_F(CloudClusterTest, AGroupOutThatLosesARaceGoesAgainBeforeTheGroupReadBehindIt) {
    WsClient a = cluster->connectTo(0);
    // Signed up without a profile yet: both instances make it.
    const Account alice = a.signUp(uniqueEmail("racer"), std::string(kPassword));
    WsClient a2 = cluster->connectTo(0);
    WsClient b = cluster->connectTo(1);
    (void)a2.resume(alice.token);
    (void)b.resume(alice.token);
    const std::string room = "rooms/Genel/messages/";
    const std::string locked = newDocumentId();
    (void)commitOk(a, {setWrite(room + locked, messageFields(alice, "f"), false)});
    const json::object query{{"collection", "rooms/Genel/messages"}, {"orderBy", json::array{"timestamp", "desc"}},
                             {"limit", 10}};
    WsClient watch = cluster->connectTo(0);
    (void)registerAccount(watch, "watch");
    Follower onA{watch, 1, docsOf(watch.listen(1, query))};
    Follower profiles{watch, 2, docsOf(watch.listen(2, {{"collection", "users"}}))};

    using lunvik::server::postgresql::Connection;
    Connection sequence(cluster->postgres().conninfo()); // holds the commit sequence's one row
    Connection row(cluster->postgres().conninfo());      // holds one document's row
    Connection look(cluster->postgres().conninfo());
    const std::string ours = std::string(sequence.exec("SELECT pg_backend_pid()").text(0, 0)) + ", " +
                             std::string(row.exec("SELECT pg_backend_pid()").text(0, 0));
    auto count = [&](const std::string& where) {
        return look.exec("SELECT count(*) FROM pg_stat_activity WHERE pid NOT IN (" + ours + ") AND " + where)
            .integer(0, 0);
    };
    auto waitFor = [&](const std::string& where, std::int64_t n) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (count(where) < n) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "not " << n << " sessions with " << where;
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    };
    const std::string waiting = "wait_event_type = 'Lock'";
    const std::string readBehind = "state = 'idle in transaction'";
    ASSERT_EQ(count(readBehind), 0);
    (void)sequence.exec("BEGIN");
    (void)sequence.exec("SELECT value FROM commit_sequence FOR UPDATE");
    (void)row.exec("BEGIN");
    (void)row.exec("SELECT 1 FROM documents WHERE collection = 'rooms/Genel/messages' AND id = '" + locked +
                   "' FOR UPDATE");

    // B makes the document and waits for its place in the sequence. A's group reads it missing, and
    // waits for the other document's row while the next commit comes in behind it.
    const std::string made = "users/" + alice.uid;
    const std::string next = room + newDocumentId();
    auto profile = [&](std::string_view name) {
        json::object fields = registrationFields(alice);
        fields["displayName"] = name;
        return fields;
    };
    const auto first = b.request(
        "commit", {{"batch", uniqueBatchId()}, {"writes", json::array{setWrite(made, profile("b"), false)}}});
    ASSERT_TRUE(waitFor(waiting, 1));
    const auto out = a.request("commit", {{"batch", uniqueBatchId()},
                                          {"writes", json::array{setWrite(made, profile("a"), false),
                                                                 updateWrite(room + locked, {{"text", "f2"}})}}});
    ASSERT_TRUE(waitFor(waiting, 2));
    const auto behind =
        a2.request("commit", {{"batch", uniqueBatchId()},
                              {"writes", json::array{setWrite(next, messageFields(alice, "next"), false)}}});
    std::this_thread::sleep_for(300ms); // for it to reach A's engine, which is waiting inside the group
    // A's group goes out and waits behind B for the sequence; A reads the next group meanwhile.
    (void)row.exec("ROLLBACK");
    ASSERT_TRUE(waitFor(readBehind, 1)) << "instance A did not read the next group while the first was out";
    (void)sequence.exec("ROLLBACK");

    const auto firstReply = b.awaitReply(first, 30s);
    const auto outReply = a.awaitReply(out, 30s);
    const auto behindReply = a2.awaitReply(behind, 30s);
    ASSERT_EQ(errorCode(firstReply), "") << toText(firstReply);
    ASSERT_EQ(errorCode(outReply), "") << toText(outReply);
    ASSERT_EQ(errorCode(behindReply), "") << toText(behindReply);
    EXPECT_LT(seqOf(firstReply), seqOf(outReply));
    EXPECT_LT(seqOf(outReply), seqOf(behindReply)) << "the group read behind went before the one out";

    // Each view's events come in sequence order, each once (Follower checks).
    ASSERT_TRUE(onA.until(seqOf(behindReply)));
    ASSERT_TRUE(profiles.until(seqOf(outReply)));
    watch.expectNoFrame(300ms);
    for (const auto& [path, field, text, seq] :
         {std::tuple{made, "displayName", "a", seqOf(outReply)},
          std::tuple{room + locked, "text", "f2", seqOf(outReply)},
          std::tuple{next, "text", "next", seqOf(behindReply)}}) {
        const auto stored = readDocument(a, path);
        ASSERT_TRUE(stored.has_value()) << path;
        EXPECT_EQ(str(stored->at("data").at(field)), text) << path;
        const auto& view = path == made ? profiles.docs : onA.docs;
        const std::string collection = path == made ? "users/" : room;
        const auto it = std::find_if(view.begin(), view.end(),
                                     [&](const json::object& d) { return collection + str(d.at("id")) == path; });
        ASSERT_NE(it, view.end()) << path;
        EXPECT_EQ(toText(it->at("data")), toText(stored->at("data"))) << path;
        EXPECT_EQ(it->at("seq").to_number<std::uint64_t>(), seq) << path;
    }
}

TEST_F(CloudClusterTest, CommitsTheBusLostAreReadFromTheStoreAndNothingComesTwice) {
    auto [a, b, alice, bob, messages, query] = friendsOnTwoInstances("alice", "bob");
    Follower onB{b, 3, docsOf(b.listen(3, query))};

    cluster->nats().stop();
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        last = seqOf(commitOk(a, {setWrite(messages + "/" + newDocumentId(), messageFields(alice, "away"), false)}));
    }
    // Nothing on the bus: instance B finds the commits in the store.
    ASSERT_TRUE(onB.until(last));
    EXPECT_EQ(onB.docs.size(), 3u);
    EXPECT_GE(metricOf(cluster->instance(0), cluster->instance(1), "lunvik_bus_gaps_total"), 1);

    cluster->nats().start();
    for (int i = 0; i < 3; ++i) {
        last = seqOf(commitOk(a, {setWrite(messages + "/" + newDocumentId(), messageFields(alice, "back"), false)}));
    }
    ASSERT_TRUE(onB.until(last));
    EXPECT_EQ(onB.docs.size(), 6u);
    b.expectNoFrame(1000ms); // what was held back while the bus was away is not applied again
    WsClient late = cluster->connectTo(1);
    (void)late.signIn(bob.email, std::string(kPassword));
    EXPECT_EQ(textOf(docsOf(late.listen(1, query))), textOf(onB.docs));
}

// nats-server takes a message of at most its max_payload (1 MiB here): a commit near the document
// limit, as one long chat message makes, crosses in parts and opens no gap.
TEST_F(CloudClusterTest, ACommitPastTheBusPayloadLimitReachesTheOtherInstanceWithoutAGap) {
    auto [a, b, alice, bob, messages, query] = friendsOnTwoInstances("alice", "bob");
    Follower onB{b, 4, docsOf(b.listen(4, query))};
    const double gapsBefore = metricOf(cluster->instance(0), cluster->instance(1), "lunvik_bus_gaps_total");
    const auto message = [&](std::size_t length) {
        return setWrite(messages + "/" + newDocumentId(), messageFields(alice, std::string(length, 'u')), false);
    };
    // One batch of two long messages (2 MB on the bus), then one near the document limit, then a short one.
    commitOk(a, {message(1'000'000), message(1'000'000)});
    commitOk(a, {message(1'048'000)});
    const std::uint64_t last = seqOf(commitOk(a, {message(20)}));
    ASSERT_TRUE(onB.until(last));
    EXPECT_EQ(onB.docs.size(), 4u);
    EXPECT_EQ(metricOf(cluster->instance(0), cluster->instance(1), "lunvik_bus_gaps_total"), gapsBefore)
        << "a commit was read again from the store rather than taken from the bus";
}

// The access rules check a message's sender name against the profile each instance holds: a
// rename on one instance reaches the others at once, not at their next check of the session.
TEST_F(CloudClusterTest, ARenameOnOneInstanceHoldsAtOnceOnTheOther) {
    WsClient a = cluster->connectTo(0);
    Account alice = registerAccount(a, "renamer");
    WsClient b = cluster->connectTo(1);
    (void)b.signIn(alice.email, std::string(kPassword));
    const std::string room = "rooms/Genel/messages/";
    Account before = alice;
    const auto renamed = a.call("updateProfile", {{"displayName", "Yeni Ad"}});
    ASSERT_EQ(errorCode(renamed), "") << toText(renamed);
    alice.user = resultOf(renamed).at("user").as_object();

    // A message is on its way in milliseconds; no re-check of the session comes for minutes.
    json::object reply;
    const auto until = std::chrono::steady_clock::now() + 3s;
    do {
        reply = b.commit(uniqueBatchId(),
                         {setWrite(room + newDocumentId(), messageFields(alice, "yeni"), false)});
    } while (!errorCode(reply).empty() && std::chrono::steady_clock::now() < until &&
             (std::this_thread::sleep_for(20ms), true));
    EXPECT_EQ(errorCode(reply), "") << "the new name is refused on the other instance: " << toText(reply);
    EXPECT_EQ(errorCode(b.commit(uniqueBatchId(),
                                 {setWrite(room + newDocumentId(), messageFields(before, "eski"), false)})),
              "permission-denied")
        << "the old name still passes on the other instance";
}

// nats-server restarted while an instance writes: the other instance's view catches up with every
// commit, each once and in order.
TEST_F(CloudClusterTest, ARestartOfTheBusUnderWritesLosesNothingAndRepeatsNothing) {
    auto [a, b, alice, bob, messages, query] = friendsOnTwoInstances("steady", "watcher");
    Follower onB{b, 5, docsOf(b.listen(5, query))};

    constexpr int kMessages = 60;
    std::atomic<std::uint64_t> last{0};
    std::thread writer([&] {
        for (int i = 0; i < kMessages; ++i) {
            last = seqOf(commitOk(a, {setWrite(messages + "/" + newDocumentId(),
                                               messageFields(alice, "n" + std::to_string(i)), false)}));
            std::this_thread::sleep_for(10ms);
        }
    });
    while (last.load() == 0) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(150ms);
    cluster->nats().stop();
    std::this_thread::sleep_for(300ms);
    cluster->nats().start();
    writer.join();
    ASSERT_TRUE(onB.until(last.load()));
    EXPECT_EQ(onB.docs.size(), static_cast<std::size_t>(kMessages));
    b.expectNoFrame(1000ms);
    WsClient late = cluster->connectTo(1);
    (void)late.signIn(bob.email, std::string(kPassword));
    EXPECT_EQ(textOf(docsOf(late.listen(1, query))), textOf(onB.docs));
}

// Whether a connection that holds a session no longer acts for it: closed, or a commit refused.
bool heldSessionRefused(WsClient& held, const Account& me) {
    if (!held.isOpen()) {
        return true;
    }
    try {
        const auto reply = held.commit(uniqueBatchId(), {setWrite("users/" + me.uid, {{"probe", 1}})}, 5000ms);
        return errorCode(reply) == "unauthenticated";
    } catch (const std::exception&) {
        return !held.isOpen();
    }
}

// A sign-out on A while the bus is away reaches the connections B holds once it is back, long
// before their re-check of the session (a minute), whichever instance comes back to it first.
TEST_F(CloudClusterTest, ASignOutWhileTheBusIsDownEndsTheSessionOnTheOtherInstanceOnceItIsBack) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        WsClient a = cluster->connectTo(0);
        const Account me = registerAccount(a, "away" + std::to_string(round));
        WsClient held = cluster->connectTo(1);
        (void)held.resume(me.token);
        ASSERT_FALSE(heldSessionRefused(held, me));

        cluster->nats().stop();
        EXPECT_EQ(errorCode(a.call("signOut", {})), "");
        std::this_thread::sleep_for(500ms);
        cluster->nats().start();

        const auto deadline = std::chrono::steady_clock::now() + 15s;
        bool refused = heldSessionRefused(held, me);
        while (!refused && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(250ms);
            refused = heldSessionRefused(held, me);
        }
        EXPECT_TRUE(refused) << "B still acts for the session 15 s after the bus came back";
        WsClient fresh = cluster->connectTo(1);
        EXPECT_NE(errorCode(fresh.call("resume", {{"token", me.token}})), "");
    }
}

// Writes through HAProxy while the instance that holds the connection is killed: the writer comes
// back through the proxy on the other instance, resends what was not acknowledged under the same
// batch id, and every message is there exactly once.
TEST_F(CloudClusterTest, AKilledInstanceLosesNoAcknowledgedCommitAndAResentBatchIsAppliedOnce) {
    WsClient writer = cluster->connectThroughProxy();
    const Account author = registerAccount(writer, "survivor");
    const std::string messages = "rooms/Oyun/messages";
    std::vector<std::pair<std::string, std::string>> batches; // batch id, document id
    for (int i = 0; i < 40; ++i) {
        batches.emplace_back(uniqueBatchId(), newDocumentId());
    }
    // Which instance holds the writer: the one whose log names its account.
    auto holder = [&]() -> std::size_t {
        for (std::size_t i = 0; i < cluster->size(); ++i) {
            if (cluster->instance(i).stderrText().find(author.uid) != std::string::npos) {
                return i;
            }
        }
        return 0;
    };
    const std::size_t killed = holder();
    struct Restart {
        ServerProcess& instance;
        ~Restart() {
            if (!instance.running()) {
                instance.restart();
            }
        }
    } restartAtTheEnd{cluster->instance(killed)};
    std::map<std::string, std::uint64_t> acknowledged;
    std::size_t next = 0;
    bool reconnected = false;
    while (next < batches.size()) {
        if (next == 15 && !reconnected) {
            ASSERT_EQ(cluster->instance(killed).kill9(), 128 + SIGKILL);
        }
        const auto& [batch, id] = batches[next];
        json::object reply;
        try {
            reply = writer.commit(batch, {setWrite(messages + "/" + id, messageFields(author, batch), false)}, 5s);
        } catch (const std::exception&) {
            // The connection went with its instance: through the proxy again, the same batch again.
            ASSERT_FALSE(reconnected) << "a second connection was lost";
            reconnected = true;
            for (int attempt = 0;; ++attempt) {
                try {
                    writer = cluster->connectThroughProxy();
                    (void)writer.signIn(author.email, std::string(kPassword));
                    break;
                } catch (const std::exception& e) {
                    ASSERT_LT(attempt, 50) << "no instance took the writer back: " << e.what();
                    std::this_thread::sleep_for(100ms);
                }
            }
            continue;
        }
        ASSERT_EQ(errorCode(reply), "") << toText(reply);
        acknowledged[batch] = seqOf(reply);
        ++next;
    }
    EXPECT_TRUE(reconnected) << "the writer's instance was never killed under it";
    std::map<std::string, int> copies;
    std::size_t mine = 0;
    for (const auto& d : readQuery(writer, {{"collection", messages}})) {
        if (str(d.at("data").at("uid")) == author.uid) {
            ++copies[str(d.at("data").at("text"))];
            ++mine;
        }
    }
    for (const auto& [batch, id] : batches) {
        EXPECT_EQ(copies[batch], 1) << "batch " << batch;
    }
    EXPECT_EQ(mine, batches.size());
}

// With PostgreSQL away every instance refuses commits as unavailable and says so on /healthz, and
// comes back by itself once PostgreSQL does.
TEST_F(CloudClusterTest, WithoutPostgresqlInstancesAnswerUnavailableAndRecoverByThemselves) {
    WsClient a = cluster->connectTo(0);
    const Account alice = registerAccount(a, "patient");
    const std::string messages = "rooms/Genel/messages";
    auto health = [&](std::size_t i) { return httpGet(cluster->instance(i).host(), cluster->instance(i).port(), "/healthz").status; };
    ASSERT_EQ(health(0), 200);

    cluster->postgres().stop();
    const auto refused = a.commit(uniqueBatchId(), {setWrite(messages + "/" + newDocumentId(), messageFields(alice, "lost?"), false)});
    EXPECT_EQ(errorCode(refused), "unavailable") << toText(refused);
    for (std::size_t i = 0; i < cluster->size(); ++i) {
        int status = 0;
        for (int tries = 0; tries < 100 && (status = health(i)) != 503; ++tries) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(status, 503) << "instance " << i;
    }

    cluster->postgres().start();
    for (std::size_t i = 0; i < cluster->size(); ++i) {
        int status = 0;
        for (int tries = 0; tries < 100 && (status = health(i)) != 200; ++tries) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(status, 200) << "instance " << i;
    }
    const auto reply = a.commit(uniqueBatchId(), {setWrite(messages + "/" + newDocumentId(), messageFields(alice, "back"), false)});
    EXPECT_EQ(errorCode(reply), "") << toText(reply);
    // And sign-in, on the other instance, reads the accounts there again.
    WsClient b = cluster->connectTo(1);
    EXPECT_NO_THROW((void)b.signIn(alice.email, std::string(kPassword)));
}

} // namespace
} // namespace lunvik::test
