// Limited live queries hold their result, not their collection: what a listener sees stays exact
// while the documents it holds go and the server reads the next ones from storage, and listens that
// differ in their limit share the documents they hold.
#include "core/codec.h"
#include "server/documents/store/sqlite_store.h"
#include "support/cloud_fixture.h"

#include <fstream>
#include <gtest/gtest.h>

namespace lunvik::test {
namespace {

namespace json = boost::json;

class CloudLimitedListen : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--account-commits-per-second", "0", "--account-bytes-per-second", "0"};
        startServer(options);
    }
};

std::vector<std::string> texts(const std::vector<json::object>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) {
        out.push_back(std::string(d.at("id").as_string()) + ":" +
                      std::string(d.at("data").at("text").as_string()));
    }
    return out;
}

std::string add(WsClient& client, const Account& author, const std::string& messages,
                const std::string& text) {
    const std::string id = newDocumentId();
    const auto reply =
        client.commit(uniqueBatchId(), {setWrite(messages + "/" + id, messageFields(author, text), false)});
    EXPECT_EQ(errorCode(reply), "") << toText(reply);
    return id;
}

// What the listener holds, after every commit, is what a new listen of the same query reads: also
// once the deletes have taken every document the server held for it, so that it read more.
TEST_F(CloudLimitedListen, ALimitedResultStaysExactAsTheDocumentsItHoldsGo) {
    WsClient writer = connect();
    const Account author = signUpNew(writer, "author");
    WsClient listener = connect();
    (void)signUpNew(listener, "reader");
    WsClient checker = connect();
    (void)signUpNew(checker, "checker");
    const std::string messages = "rooms/Oyun/messages";
    std::vector<std::string> ids; // oldest first
    for (int i = 0; i < 70; ++i) {
        ids.push_back(add(writer, author, messages, "m" + std::to_string(i)));
    }
    // Edited while no view holds it: the listener sees the edit once it reaches it.
    const std::string old = ids[20];
    ASSERT_EQ(
        errorCode(writer.commit(uniqueBatchId(), {updateWrite(messages + "/" + old, {{"text", "edited"}})})),
        "");

    const json::object query{
        {"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}, {"limit", 3}};
    std::vector<json::object> seen = docsOf(listener.listen(1, query));
    auto expectExact = [&](const std::string& when) {
        EXPECT_EQ(texts(seen), texts(readQuery(checker, query))) << when;
    };
    expectExact("at first");

    // A limited listen has no windows: loadOlder brings nothing.
    EXPECT_FALSE(
        resultOf(listener.awaitReply(listener.request("loadOlder", {{"target", 1}}))).at("older").as_bool());
    // The newest go three at a time, then one at a time: far past what the view held at first.
    std::size_t newest = ids.size();
    while (newest > 10) {
        const std::size_t n = newest > 30 ? 3 : 1;
        json::array writes;
        for (std::size_t i = 0; i < n; ++i) {
            writes.push_back(deleteWrite(messages + "/" + ids[--newest]));
        }
        const auto reply = writer.commit(uniqueBatchId(), std::move(writes));
        ASSERT_EQ(errorCode(reply), "") << toText(reply);
        const auto event = listener.awaitEvent(1);
        ASSERT_EQ(event.at("event"), "changes") << toText(event);
        applyChanges(seen, event.at("changes").as_array());
        expectExact("with " + std::to_string(newest) + " left");
        if (newest == 21) {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.front().at("data").at("text"), "edited");
        }
    }
    // A new message comes in at the top, and the third leaves the result.
    add(writer, author, messages, "new");
    const auto event = listener.awaitEvent(1);
    applyChanges(seen, event.at("changes").as_array());
    expectExact("after a new message");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.front().at("data").at("text"), "new");
}

// A limited search under an e-mail range wider than the server holds whole (2,000): it reads the
// profiles in id order, a page at a time, and gives exactly the first matches by id.
TEST(CloudWideRange, ALimitedSearchOverAWideRangeGivesTheFirstMatchesById) {
    TempDir data("lunvik-wide-range");
    std::vector<std::string> matching;
    {
        // Written straight into the storage, as a restore would: only an owner may write a profile.
        server::SqliteStore store(data.path() / "documents.sqlite");
        store.beginGroup();
        std::uint64_t seq = 0;
        for (int i = 0; i < 3300; ++i) { // 2,200 in the range
            const std::string id = newDocumentId();
            const bool inRange = i % 3 != 0;
            core::Map profile{
                {"email", core::Value((inRange ? "wide" : "other") + std::to_string(i) + "@x.test")}};
            store.put(core::Path::parse("users/" + id), profile, core::codec::serializeMap(profile), ++seq);
            if (inRange) {
                matching.push_back(id);
            }
        }
        store.setLastSeq(seq);
        store.commitGroup();
    }
    std::sort(matching.begin(), matching.end());
    ServerOptions options;
    options.dataDir = data.path();
    ServerProcess server(options);
    WsClient client;
    client.connect(server.host(), server.port());
    (void)client.signUp(uniqueEmail("searcher"), std::string(kPassword));
    const json::object query{{"collection", "users"},
                             {"where", json::array{json::array{"email", ">=", "wide"},
                                                   json::array{"email", "<", "wide\xEF\xA3\xBF"}}},
                             {"limit", 20}};
    const auto snapshot = client.listen(1, query);
    std::vector<std::string> got = idsOf(snapshot.at("docs").as_array());
    EXPECT_EQ(got, std::vector<std::string>(matching.begin(), matching.begin() + 20));
}

class CloudWindows : public CloudLimitedListen {};

bool olderOf(const json::object& reply) {
    EXPECT_EQ(errorCode(reply), "") << toText(reply);
    return resultOf(reply).at("older").as_bool();
}

// A room read a window at a time, while others write: pages come in order with no gap and no
// repeat, a new message comes in at the newest end, a deleted one goes, and a message edited in a
// page not yet loaded shows as it is when that page comes.
TEST_F(CloudWindows, PagesComeInOrderWhileTheRoomChanges) {
    WsClient writer = connect();
    const Account author = signUpNew(writer, "writer");
    WsClient reader = connect();
    (void)signUpNew(reader, "scroller");
    WsClient checker = connect();
    (void)signUpNew(checker, "checker");
    const std::string messages = "rooms/Oyun/messages";
    std::vector<std::string> ids; // oldest first
    for (int i = 0; i < 250; ++i) {
        ids.push_back(add(writer, author, messages, "m" + std::to_string(i)));
    }
    const json::object query{{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}};

    ASSERT_TRUE(olderOf(
        reader.awaitReply(reader.request("listen", {{"target", 4}, {"query", query}, {"window", true}}))));
    const auto snapshot = reader.awaitEvent(4);
    ASSERT_EQ(snapshot.at("event"), "snapshot") << toText(snapshot);
    EXPECT_FALSE(snapshot.contains("more"));
    std::vector<json::object> seen = docsOf(snapshot);
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen.front().at("id").as_string(), ids[249]);
    EXPECT_EQ(seen.back().at("id").as_string(), ids[150]);

    // While the person reads: a new message, a delete in the window and one below it.
    const std::string fresh = add(writer, author, messages, "new");
    auto event = reader.awaitEvent(4);
    applyChanges(seen, event.at("changes").as_array());
    EXPECT_EQ(seen.front().at("id").as_string(), fresh);
    ASSERT_EQ(errorCode(writer.commit(uniqueBatchId(), {deleteWrite(messages + "/" + ids[200]),
                                                        deleteWrite(messages + "/" + ids[120])})),
              "");
    event = reader.awaitEvent(4);
    applyChanges(seen, event.at("changes").as_array());
    EXPECT_EQ(seen.size(), 100u) << "the new one in, the one in the window gone";

    auto loadOlder = [&] {
        const auto id = reader.request("loadOlder", {{"target", 4}});
        for (;;) {
            const auto frame = reader.nextFrame(10s);
            EXPECT_TRUE(frame.has_value()) << "no reply to loadOlder";
            if (!frame) {
                return false;
            }
            if (frame->contains("id")) {
                EXPECT_EQ(frame->at("id").as_int64(), id);
                return olderOf(*frame);
            }
            EXPECT_EQ(frame->at("event"), "changes") << toText(*frame);
            applyChanges(seen, frame->at("changes").as_array());
        }
    };
    EXPECT_TRUE(loadOlder());
    ASSERT_EQ(seen.size(), 200u);
    EXPECT_EQ(seen.back().at("id").as_string(), ids[49])
        << "100 more, without the one deleted below the window";

    // Edited while its page is not loaded: no change reaches the reader, and the page has it.
    ASSERT_EQ(errorCode(writer.commit(uniqueBatchId(),
                                      {updateWrite(messages + "/" + ids[20], {{"text", "edited"}})})),
              "");
    EXPECT_FALSE(loadOlder()) << "the third page reaches the first message";
    EXPECT_EQ(seen.size(), 249u);
    EXPECT_EQ(texts(seen), texts(readQuery(checker, query)))
        << "the whole room, nothing twice, nothing missing";
    EXPECT_FALSE(loadOlder()) << "past the first message";
    EXPECT_EQ(seen.size(), 249u);

    // Once whole, the window goes on like any listen.
    add(writer, author, messages, "after");
    event = reader.awaitEvent(4);
    applyChanges(seen, event.at("changes").as_array());
    EXPECT_EQ(texts(seen), texts(readQuery(checker, query)));
}

// A reader who listens to a room's window again, or loads a page another reader's window already
// reaches, joins the window that is held: it has every commit, also those that came in at its top
// since it was read, so it is longer than a page.
TEST_F(CloudWindows, AWindowOrPageThatIsHeldIsJoinedWithWhatCameSince) {
    WsClient writer = connect();
    const Account author = signUpNew(writer, "writer");
    WsClient first = connect();
    (void)signUpNew(first, "first");
    WsClient second = connect();
    (void)signUpNew(second, "second");
    WsClient checker = connect();
    (void)signUpNew(checker, "checker");
    const std::string messages = "rooms/Genel/messages";
    for (int i = 0; i < 250; ++i) {
        add(writer, author, messages, "m" + std::to_string(i));
    }
    const json::object query{{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}};
    auto listenWindow = [&](WsClient& reader, std::int64_t target) {
        EXPECT_TRUE(olderOf(reader.awaitReply(
            reader.request("listen", {{"target", target}, {"query", query}, {"window", true}}))));
        return docsOf(reader.awaitEvent(target));
    };
    auto loadOlder = [&](WsClient& reader, std::int64_t target, std::vector<json::object>& seen) {
        const auto id = reader.request("loadOlder", {{"target", target}});
        for (;;) {
            const auto frame = reader.nextFrame(10s);
            if (!frame) {
                ADD_FAILURE() << "no reply to loadOlder";
                return;
            }
            if (frame->contains("id")) {
                EXPECT_EQ(frame->at("id").as_int64(), id);
                EXPECT_TRUE(olderOf(*frame));
                return;
            }
            applyChanges(seen, frame->at("changes").as_array());
        }
    };
    std::vector<json::object> firstSeen = listenWindow(first, 1);
    ASSERT_EQ(firstSeen.size(), 100u);
    loadOlder(first, 1, firstSeen);
    ASSERT_EQ(firstSeen.size(), 200u);
    // The first reader's newest window is gone (it moved on), but the listen below makes it again;
    // three messages then come in at its top.
    std::vector<json::object> secondSeen = listenWindow(second, 7);
    ASSERT_EQ(secondSeen.size(), 100u);
    for (int i = 0; i < 3; ++i) {
        add(writer, author, messages, "new" + std::to_string(i));
    }
    while (firstSeen.size() < 203) {
        applyChanges(firstSeen, first.awaitEvent(1).at("changes").as_array());
    }
    while (secondSeen.size() < 103) {
        applyChanges(secondSeen, second.awaitEvent(7).at("changes").as_array());
    }
    const std::vector<json::object> room = readQuery(checker, query);
    auto prefix = [&](std::size_t n) { return std::vector<json::object>(room.begin(), room.begin() + n); };

    // A third reader joins the held window: its 103, not a fresh page of 100.
    WsClient third = connect();
    (void)signUpNew(third, "third");
    std::vector<json::object> thirdSeen = listenWindow(third, 2);
    EXPECT_EQ(texts(thirdSeen), texts(prefix(103)));
    // The second loads the page after it, which the first reader's window already reaches; then the
    // third, who finds where the second went.
    loadOlder(second, 7, secondSeen);
    loadOlder(third, 2, thirdSeen);
    for (const auto* seen : {&firstSeen, &secondSeen, &thirdSeen}) {
        EXPECT_EQ(texts(*seen), texts(prefix(203))) << "each document once and in order";
    }
}

// Ten listens of a room of 47 MiB that differ only in their limit: each holds its few documents
// rather than the room, and they hold the same copies.
TEST_F(CloudLimitedListen, ListensOfABigRoomHoldTheirResultsAndShareThem) {
    WsClient writer = connect();
    const Account author = signUpNew(writer, "big");
    const std::string messages = "rooms/Genel/messages";
    // Many documents, each small beside the room: what the listens hold is far from what the room
    // would cost each of them, and their replies leave little behind in the allocator.
    const std::string text(120 * 1024, 'g');
    for (int i = 0; i < 400; ++i) {
        add(writer, author, messages, text);
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t before = residentBytes(server().pid());
    WsClient reader = connect();
    (void)signUpNew(reader, "many");
    for (int limit = 1; limit <= 10; ++limit) {
        const auto snapshot = reader.listen(
            limit,
            {{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}, {"limit", limit}}, 30s);
        ASSERT_EQ(snapshot.at("docs").as_array().size(), static_cast<std::size_t>(limit));
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t during = residentBytes(server().pid());
    // Held in full, each view would take the room (about 470 MiB for ten); shared, the longest
    // prefix (its limit and slack, 26 documents) is about 3 MiB.
    EXPECT_LT(during, before + (40u << 20))
        << "before " << (before >> 20) << " MiB, with ten listens " << (during >> 20) << " MiB";
}

} // namespace
} // namespace lunvik::test
