// The bus of one process: nobody else commits, so nothing is carried and nothing can be missed.
#include "server/documents/bus/local_bus.h"

#include <gtest/gtest.h>

namespace lunvik::server {
namespace {

TEST(LocalBus, HasNoPeersAndBringsNothingBack) {
    LocalBus bus;
    EXPECT_FALSE(bus.hasPeers());
    EXPECT_TRUE(bus.healthy());
    int received = 0;
    bus.start([&](CommitNotice) { ++received; });
    bus.publish(CommitNotice{1, {}, {}});
    bus.flush();
    EXPECT_EQ(received, 0) << "the engine has its own commits already";
}

} // namespace
} // namespace lunvik::server
