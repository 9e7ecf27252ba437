// The rate the copies of a cluster's uploads share.
#include "server/files/byte_rate.h"

#include <gtest/gtest.h>

namespace lunvik::server {
namespace {

using namespace std::chrono_literals;

TEST(ByteRate, AQuarterSecondGoesAtOnceThenTheRateHolds) {
    const auto t = ByteRate::Clock::time_point() + 1000s;
    ByteRate rate(1000); // a quarter second: 250 bytes
    EXPECT_EQ(rate.reserve(100, t), t);
    EXPECT_EQ(rate.reserve(150, t), t);
    EXPECT_EQ(rate.reserve(100, t), t + 100ms) << "past the burst: its own time at the rate";
    EXPECT_EQ(rate.reserve(100, t + 10ms), t + 200ms);
    // Idle for long saves up one burst, no more.
    const auto later = t + 10s;
    EXPECT_EQ(rate.reserve(250, later), later);
    EXPECT_EQ(rate.reserve(100, later), later + 100ms);
    // A piece larger than the burst waits until it fits the rate, from an idle start too.
    ByteRate idle(1000);
    EXPECT_EQ(idle.reserve(1000, t), t + 750ms);
}

TEST(ByteRate, NoRateKeepsNobodyWaiting) {
    const auto t = ByteRate::Clock::time_point() + 1000s;
    ByteRate rate(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rate.reserve(1u << 30, t), t);
    }
}

} // namespace
} // namespace lunvik::server
