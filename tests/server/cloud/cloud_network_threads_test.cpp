// Listeners spread over several network threads, each connection on a loop of its own: every one
// sees each commit once and in commit order, also when commits come faster than they are written.
#include "support/cloud_fixture.h"

#include <gtest/gtest.h>
#include <set>

namespace lunvik::test {
namespace {

namespace json = boost::json;

constexpr int kListeners = 12;
constexpr int kCommits = 40;

class CloudNetworkThreads : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {
            "--threads", "4", "--account-commits-per-second", "0", "--account-bytes-per-second", "0"};
        startServer(options);
    }
};

TEST_F(CloudNetworkThreads, EveryListenerSeesEachCommitOnceInOrder) {
    WsClient writer = connect();
    const Account alice = registerNew(writer, "alice");
    const std::string messages = "rooms/Genel/messages";
    const json::object query{{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}};

    std::vector<WsClient> listeners;
    for (int i = 0; i < kListeners; ++i) {
        WsClient& client = listeners.emplace_back(connect());
        (void)client.resume(alice.token);
        (void)client.listen(1, query);
    }

    // Sent without waiting for each reply, so that several commits' frames wait for a connection
    // at once and go out together.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kCommits; ++i) {
        json::array writes{
            setWrite(messages + "/" + newDocumentId(), messageFields(alice, "m" + std::to_string(i)), false)};
        ids.push_back(writer.request("commit", {{"batch", uniqueBatchId()}, {"writes", std::move(writes)}}));
    }
    std::set<std::uint64_t> committed;
    for (std::int64_t id : ids) {
        const auto reply = writer.awaitReply(id);
        ASSERT_EQ(errorCode(reply), "") << toText(reply);
        committed.insert(seqOf(reply));
    }
    ASSERT_EQ(committed.size(), static_cast<std::size_t>(kCommits));

    for (int i = 0; i < kListeners; ++i) {
        std::vector<std::uint64_t> seen;
        while (seen.size() < committed.size()) {
            const auto event = listeners[static_cast<std::size_t>(i)].awaitEvent(1);
            ASSERT_EQ(event.at("event"), "changes") << toText(event);
            const auto seq = event.at("seq").to_number<std::uint64_t>();
            ASSERT_TRUE(committed.contains(seq)) << "listener " << i << ": " << toText(event);
            ASSERT_TRUE(seen.empty() || seen.back() < seq) << "listener " << i << ": " << toText(event);
            seen.push_back(seq);
        }
        listeners[static_cast<std::size_t>(i)].expectNoFrame(100ms);
    }
}

} // namespace
} // namespace lunvik::test
