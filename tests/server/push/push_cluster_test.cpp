// Push in cluster mode: two hubs on one PostgreSQL and one nats-server, as two instances run them.
// A message reaches a device on whichever instance holds its connection, and one for a device that
// is connected nowhere waits in the database, within its bounds, across restarts of every instance.
#include "core/codec.h"
#include "server/app/wiring.h"
#include "server/infra/postgresql.h"
#include "server/push/push.h"
#include "support/nats_server.h"
#include "support/postgres_server.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lunvik::server {
namespace {

// A connection's outbox, as the transport's would take the frames.
class Device : public Sink {
public:
    void send(std::shared_ptr<const std::string> frame) override {
        std::lock_guard lock(_mutex);
        _frames.push_back(*frame);
        _changed.notify_all();
    }
    // The message ids received so far, once `count` have come (or the wait gave up).
    std::vector<std::string> received(std::size_t count, const std::vector<std::string>& ids) {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _frames.size() >= count; });
        std::vector<std::string> out;
        for (const auto& frame : _frames) {
            for (const auto& id : ids) {
                if (frame.find(id) != std::string::npos) {
                    out.push_back(id);
                }
            }
        }
        return out;
    }
    std::size_t frames() {
        std::lock_guard lock(_mutex);
        return _frames.size();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _frames;
};

class ClusterPush : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        postgres = std::make_unique<test::PostgresServer>();
        nats = std::make_unique<test::NatsServer>(test::NatsOptions{.jetStream = false});
    }
    static void TearDownTestSuite() {
        nats.reset();
        postgres.reset();
    }

    void SetUp() override { backends = {postgres->freshDatabase("push"), nats->url()}; }

    // An instance of the cluster, with a NATS connection of its own.
    std::unique_ptr<PushHub> hub() const { return Wiring(backends).push(options); }

    static core::wire::PushMessage message(const std::string& text) {
        return newPushMessage(core::wire::PushNotification{text, std::nullopt});
    }

    static std::unique_ptr<test::PostgresServer> postgres;
    static std::unique_ptr<test::NatsServer> nats;
    Backends backends;
    PushOptions options;
    const std::string token = deviceToken("installation-1");
    const std::string other = deviceToken("installation-2");
};
std::unique_ptr<test::PostgresServer> ClusterPush::postgres;
std::unique_ptr<test::NatsServer> ClusterPush::nats;

TEST_F(ClusterPush, APushReachesADeviceConnectedToAnotherInstance) {
    auto a = hub();
    auto b = hub();
    auto device = std::make_shared<Device>();
    b->attach(token, device);
    b->bind(token, "ali");
    EXPECT_EQ(a->devicesOf("ali"), std::vector<std::string>{token}) << "the bindings are shared";

    const auto first = message("one");
    const PushOutcome sent = a->send({token, "not-a-token"}, first);
    EXPECT_EQ(sent.delivered, 1u);
    EXPECT_EQ(sent.queued, 0u);
    EXPECT_EQ(sent.dropped, 1u);
    const auto second = message("two");
    EXPECT_EQ(a->sendToUser("ali", second).delivered, 1u);
    EXPECT_EQ(device->received(2, {first.messageId, second.messageId}),
              (std::vector<std::string>{first.messageId, second.messageId}));

    // Gone from b, the device gets the next one where it connects next: on a.
    b->detach(token, device.get());
    const auto third = message("three");
    EXPECT_EQ(a->send({token}, third).queued, 1u);
    auto again = std::make_shared<Device>();
    a->attach(token, again);
    EXPECT_EQ(again->received(1, {third.messageId}), std::vector<std::string>{third.messageId});
    EXPECT_EQ(device->frames(), 2u);
}

TEST_F(ClusterPush, APushForADeviceConnectedNowhereWaitsForItsConnection) {
    struct Case {
        const char* what;
        bool restart;
    };
    for (const Case c : {Case{"both instances live", false}, Case{"both instances made again", true}}) {
        SCOPED_TRACE(c.what);
        auto a = hub();
        auto b = hub();
        const auto first = message("one");
        const auto second = message("two");
        EXPECT_EQ(a->send({token}, first).queued, 1u);
        EXPECT_EQ(b->send({token, other}, second).queued, 2u);
        if (c.restart) {
            a.reset();
            b.reset();
            a = hub();
            b = hub();
        }
        auto device = std::make_shared<Device>();
        b->attach(token, device);
        EXPECT_EQ(device->received(2, {first.messageId, second.messageId}),
                  (std::vector<std::string>{first.messageId, second.messageId}));
        // Taken once: another connection of the device, anywhere, gets none of them again.
        auto later = std::make_shared<Device>();
        a->attach(token, later);
        b->detach(token, device.get());
        a->detach(token, later.get());
        EXPECT_EQ(later->frames(), 0u);
        auto otherDevice = std::make_shared<Device>();
        a->attach(other, otherDevice);
        EXPECT_EQ(otherDevice->received(1, {second.messageId}), std::vector<std::string>{second.messageId});
        a->detach(other, otherDevice.get());
    }
}

TEST_F(ClusterPush, TheQueuesBoundsHoldAcrossInstances) {
    struct Case {
        const char* what;
        std::size_t perDevice;
        std::size_t inAll;
        std::chrono::seconds ttl;
        std::vector<std::size_t> kept; // which of the four sends `token` receives
    };
    // Sends: 0 to token (on a), 1 to other (on b), 2 and 3 to token (on b, then a).
    const std::vector<Case> cases{
        {"within every bound", 10, 10, std::chrono::seconds(3600), {0, 2, 3}},
        {"two per device", 2, 10, std::chrono::seconds(3600), {2, 3}},
        {"three in all", 10, 3, std::chrono::seconds(3600), {2, 3}},
        {"expired at once", 10, 10, std::chrono::seconds(0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp(); // an empty database each
        options.maxQueuedPerDevice = c.perDevice;
        options.maxQueuedInAll = c.inAll;
        options.timeToLive = c.ttl;
        auto a = hub();
        auto b = hub();
        std::vector<core::wire::PushMessage> sent;
        std::vector<std::string> ids;
        for (int i = 0; i < 4; ++i) {
            sent.push_back(message("m" + std::to_string(i)));
            ids.push_back(sent.back().messageId);
        }
        (void)a->send({token}, sent[0]);
        (void)b->send({other}, sent[1]);
        (void)b->send({token}, sent[2]);
        (void)a->send({token}, sent[3]);
        auto device = std::make_shared<Device>();
        a->attach(token, device);
        std::vector<std::string> expected;
        for (std::size_t k : c.kept) {
            expected.push_back(ids[k]);
        }
        EXPECT_EQ(device->received(expected.size(), ids), expected);
        a->detach(token, device.get());
    }
}

} // namespace
} // namespace lunvik::server
