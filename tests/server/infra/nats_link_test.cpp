// One NATS connection shared by an instance's modules: a subscription that skips its own messages
// hears everyone else's, and each subscription ends on its own, the link and the others staying.
#include "server/base/log.h"
#include "server/infra/nats_link.h"
#include "support/nats_server.h"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lunvik::server {
namespace {

// What one subscription heard, in order.
class Heard {
public:
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
        auto* heard = static_cast<Heard*>(self);
        {
            std::lock_guard lock(heard->_mutex);
            heard->_texts.emplace_back(natsMsg_GetData(msg),
                                       static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        }
        natsMsg_Destroy(msg);
        heard->_changed.notify_all();
    }
    // Everything heard up to and including `last`.
    std::vector<std::string> until(const std::string& last) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return !_texts.empty() && _texts.back() == last; });
        return _texts;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _texts;
};

class NatsLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nats = std::make_unique<test::NatsServer>(test::NatsOptions{.jetStream = false});
    }
    static void TearDownTestSuite() { nats.reset(); }

    static std::shared_ptr<nats::Link> link() {
        return std::make_shared<nats::Link>(nats->url(), nats::LinkOptions{.name = "test"});
    }

    static std::unique_ptr<test::NatsServer> nats;
};
std::unique_ptr<test::NatsServer> NatsLinkTest::nats;

// The servers of a NATS cluster, given as a list: one that does not answer is passed over, and the
// list never reaches a log with its credentials.
TEST_F(NatsLinkTest, AListOfServersConnectsToOneThatAnswers) {
    for (const std::string& list :
         {"nats://127.0.0.1:1," + nats->url(), nats->url() + ",nats://127.0.0.1:1"}) {
        SCOPED_TRACE(list);
        auto shared = std::make_shared<nats::Link>(list, nats::LinkOptions{.name = "test"});
        EXPECT_TRUE(shared->connected());
        Heard heard;
        nats::Subscription subscription(shared, "lunvik.test.list", &Heard::onMessage, &heard);
        ASSERT_EQ(shared->publish("lunvik.test.list", "hello"), NATS_OK);
        EXPECT_EQ(heard.until("hello"), std::vector<std::string>{"hello"});
    }
    EXPECT_EQ(log::withoutCredentials("nats://a:secret@h1:4222,nats://b:other@h2:4222"),
              "nats://h1:4222,nats://h2:4222");
}

TEST_F(NatsLinkTest, ASubscriptionThatSkipsItsOwnHearsEveryoneElse) {
    struct Case {
        bool fromHere;
        bool tagged;
        bool heard;
    };
    const std::vector<Case> cases = {
        {true, true, false}, // its own, tagged: skipped
        {true, false, true}, // its own link, untagged: another module's that wants to be heard
        {false, true, true}, // another instance's, tagged with that one's origin
        {false, false, true},
    };
    auto here = link();
    auto elsewhere = link();
    Heard heard;
    nats::Subscription subscription(here, "t.skip", &Heard::onMessage, &heard, /*skipOwn=*/true);
    std::vector<std::string> all;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        nats::Link& from = c.fromHere ? *here : *elsewhere;
        const std::string text = "case " + std::to_string(i);
        ASSERT_EQ(c.tagged ? from.publishTagged("t.skip", text) : from.publish("t.skip", text), NATS_OK);
        // Heard after the case's message, which comes first on the same connection unless skipped.
        const std::string marker = "after " + std::to_string(i);
        ASSERT_EQ(from.publish("t.skip", marker), NATS_OK);
        all = heard.until(marker);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string text = "case " + std::to_string(i);
        EXPECT_EQ(std::count(all.begin(), all.end(), text), cases[i].heard ? 1 : 0) << text;
    }
}

TEST_F(NatsLinkTest, EndingOneSubscriptionLeavesTheLinkAndTheOthers) {
    auto shared = link();
    Heard first;
    Heard second;
    auto ended = std::make_unique<nats::Subscription>(shared, "t.end", &Heard::onMessage, &first);
    nats::Subscription kept(shared, "t.end", &Heard::onMessage, &second);
    ASSERT_EQ(shared->publish("t.end", "one"), NATS_OK);
    EXPECT_EQ(first.until("one"), std::vector<std::string>{"one"});
    ended.reset();
    ASSERT_EQ(shared->publish("t.end", "two"), NATS_OK);
    EXPECT_EQ(second.until("two"), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(shared->connected());
}

} // namespace
} // namespace lunvik::server
