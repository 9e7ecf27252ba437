// A listener that stops reading must not make the server hold its traffic without bound: past the
// outgoing bound its connection is closed, and everybody else goes on.
#include "support/cloud_fixture.h"

namespace lunvik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class CloudSlowConsumer : public CloudTest {};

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

} // namespace
} // namespace lunvik::test
