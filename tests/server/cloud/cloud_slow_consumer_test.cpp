// A listener that stops reading must not make the server hold its traffic without bound: past the
// outgoing bound its connection is closed, and everybody else goes on.
#include "support/cloud_fixture.h"

#include <thread>

namespace lunvik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One writer writes for many here: no per-account byte rate.
class CloudSlowConsumer : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--account-bytes-per-second", "0"};
        startServer(options);
    }
};

TEST_F(CloudSlowConsumer, AReaderThatStopsReadingIsCutOff) {
    WsClient writer = connect();
    const Account author = signUpNew(writer, "writer");
    WsClient stalled = connect();
    (void)signUpNew(stalled, "stalled");
    const std::string room = "rooms/Oyun/messages";
    (void)stalled.listen(1, {{"collection", room}});

    // About 90 MiB of changes for a reader that never reads: more than its 64 MiB bound plus what the
    // sockets buffer.
    const std::string text(900 * 1024, 'x');
    for (int i = 0; i < 100; ++i) {
        const auto reply =
            writer.commit(uniqueBatchId(),
                          {setWrite(room + "/" + newDocumentId(), messageFields(author, text), false)}, 60s);
        ASSERT_EQ(errorCode(reply), "") << toText(reply);
    }

    // Reading again, it finds its connection closed: by a 1008 close frame once the stuck write gave
    // way, or cut without one.
    const auto closed = stalled.awaitClose(60s);
    ASSERT_TRUE(closed.has_value()) << "the stalled connection is still open";
    EXPECT_TRUE(closed->code == 1008 || closed->code == 1006) << closed->code << " " << closed->reason;

    // The writer and new listeners are served as before.
    EXPECT_EQ(errorCode(writer.commit(uniqueBatchId(), {setWrite(room + "/" + newDocumentId(),
                                                                 messageFields(author, "after"), false)})),
              "");
    WsClient fresh = connect();
    (void)signUpNew(fresh, "fresh");
    const auto snapshot = fresh.listen(2, {{"collection", room}, {"limit", 5}});
    EXPECT_EQ(snapshot.at("docs").as_array().size(), 5u);
}

// A full result far larger than the outgoing bound is no sign of a slow reader: it comes in parts,
// all of them, made as the reader takes them. What piles up behind results it does not read is.
TEST_F(CloudSlowConsumer, ALongResultIsNotCutOffButResultsPiledUpUnreadAre) {
    WsClient writer = connect();
    const Account author = signUpNew(writer, "writer");
    const std::string room = "rooms/Genel/messages";
    const std::string text(900 * 1024, 'y');
    std::vector<std::int64_t> inFlight;
    for (int i = 0; i < 100; ++i) { // about 90 MiB
        inFlight.push_back(writer.request(
            "commit", {{"batch", uniqueBatchId()},
                       {"writes", json::array{setWrite(room + "/" + newDocumentId(),
                                                       messageFields(author, text), false)}}}));
    }
    for (std::int64_t id : inFlight) {
        ASSERT_EQ(errorCode(writer.awaitReply(id, 60s)), "");
    }
    const json::object query{{"collection", room}};

    // The reader looks away while the whole result is written, then reads it.
    WsClient reader = connect();
    (void)signUpNew(reader, "reader");
    const auto id = reader.request("listen", {{"target", 1}, {"query", query}});
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(errorCode(reader.awaitReply(id, 60s)), "");
    std::size_t docs = 0;
    int parts = 0;
    for (bool more = true; more;) {
        const auto part = reader.awaitEvent(1, 60s);
        ASSERT_EQ(part.at("event"), "snapshot") << "the reader was cut off";
        docs += part.at("docs").as_array().size();
        ++parts;
        more = part.contains("more");
    }
    EXPECT_EQ(docs, 100u);
    EXPECT_GT(parts, 10);

    WsClient piling = connect();
    (void)signUpNew(piling, "piling");
    for (int target = 1; target <= 4; ++target) {
        (void)piling.request("listen", {{"target", target}, {"query", query}});
    }
    // Four unread results cost a reference to the documents each; the 80 MiB of changes that
    // then come for each of them do not wait without bound.
    inFlight.clear();
    for (int i = 0; i < 90; ++i) {
        inFlight.push_back(writer.request(
            "commit", {{"batch", uniqueBatchId()},
                       {"writes", json::array{setWrite(room + "/" + newDocumentId(),
                                                       messageFields(author, text), false)}}}));
    }
    for (std::int64_t id : inFlight) {
        ASSERT_EQ(errorCode(writer.awaitReply(id, 60s)), "");
    }
    const auto closed = piling.awaitClose(60s);
    ASSERT_TRUE(closed.has_value()) << "the changes behind four unread results were all queued";
    EXPECT_TRUE(closed->code == 1008 || closed->code == 1006) << closed->code << " " << closed->reason;
}

} // namespace
} // namespace lunvik::test
