// Slots for file transfers per address and in all, and the pace a transfer must keep.
#include "server/files/transfer_limits.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace lunvik::server {
namespace {

using namespace std::chrono_literals;

TEST(TransferLimits, AnAddressPastItsBoundIsRefusedWhileOthersStillGetSlots) {
    TransferLimits limits({.maxPerAddress = 2, .maxTotal = 10});
    auto a1 = limits.acquire("192.0.2.1");
    auto a2 = limits.acquire("192.0.2.1");
    ASSERT_TRUE(a1 && a2);
    auto a3 = limits.acquire("192.0.2.1");
    EXPECT_FALSE(a3);
    EXPECT_EQ(a3.refusal(), TransferLimits::Refusal::Address);
    auto b1 = limits.acquire("192.0.2.2");
    EXPECT_TRUE(b1);
    EXPECT_EQ(limits.inUse("192.0.2.1"), 2u);
    EXPECT_EQ(limits.total(), 3u);

    // An ended transfer gives its place back.
    a1 = {};
    EXPECT_EQ(limits.inUse("192.0.2.1"), 1u);
    EXPECT_TRUE(limits.acquire("192.0.2.1"));
    // The refused one held nothing.
    EXPECT_EQ(limits.total(), 2u);
}

TEST(TransferLimits, TheTotalBoundHoldsAcrossAddresses) {
    TransferLimits limits({.maxPerAddress = 5, .maxTotal = 3});
    std::vector<TransferLimits::Slot> held;
    for (const char* address : {"192.0.2.1", "192.0.2.2", "2001:db8::1"}) {
        held.push_back(limits.acquire(address));
        ASSERT_TRUE(held.back()) << address;
    }
    auto refused = limits.acquire("192.0.2.9");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.refusal(), TransferLimits::Refusal::Total);
    held.pop_back();
    EXPECT_TRUE(limits.acquire("192.0.2.9"));
}

TEST(TransferLimits, MovedSlotsAreCountedOnce) {
    TransferLimits limits({.maxPerAddress = 1, .maxTotal = 1});
    auto first = limits.acquire("192.0.2.1");
    TransferLimits::Slot moved = std::move(first);
    EXPECT_FALSE(first); // NOLINT(bugprone-use-after-move): a moved-from slot is empty
    EXPECT_TRUE(moved);
    EXPECT_EQ(limits.total(), 1u);
    TransferLimits::Slot other;
    other = std::move(moved);
    EXPECT_EQ(limits.total(), 1u);
    other = {};
    EXPECT_EQ(limits.total(), 0u);
    EXPECT_EQ(limits.inUse("192.0.2.1"), 0u);
}

TEST(TransferLimits, ASlotMayOutliveItsLimits) {
    TransferLimits::Slot slot;
    {
        TransferLimits limits({});
        slot = limits.acquire("192.0.2.1");
        ASSERT_TRUE(slot);
    }
    slot = {}; // must not touch freed counts
}

TEST(TransferLimits, AddressKeys) {
    struct Case {
        const char* address;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"fe80::1%eth0", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransferLimits::addressKey(c.address), c.key) << c.address;
    }
    // One /64 shares one bound.
    TransferLimits limits({.maxPerAddress = 1, .maxTotal = 10});
    auto one = limits.acquire("2001:db8:1:2::1");
    EXPECT_FALSE(limits.acquire("2001:db8:1:2::99"));
    EXPECT_TRUE(limits.acquire("2001:db8:1:3::1"));
}

TEST(TransferLimits, ConcurrentTransfersNeverPassTheBounds) {
    TransferLimits limits({.maxPerAddress = 3, .maxTotal = 5});
    std::atomic<unsigned> over{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string address = "192.0.2." + std::to_string(t % 2);
            for (int i = 0; i < 20000; ++i) {
                auto slot = limits.acquire(address);
                if (slot && (limits.inUse(address) > 3 || limits.total() > 5)) {
                    ++over;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(over.load(), 0u);
    EXPECT_EQ(limits.total(), 0u);
}

TEST(TransferPace, IdleTimeAndTheAverageRateBothBound) {
    const auto start = TransferPace::Clock::time_point() + 1000s;
    const TransferPace pace(1000, 2s, start); // 1000 bytes a second after 2 s
    // At the start: nothing may be idle longer than the grace.
    EXPECT_EQ(pace.deadline(0, 0, start), start + 2s);
    // Fast so far: the idle bound is the nearer one.
    EXPECT_EQ(pace.deadline(100'000, 0, start + 1s), start + 3s);
    // Slow so far: 3000 bytes after 4.5 s leave until 2 s + 3 s.
    EXPECT_EQ(pace.deadline(3000, 0, start + 4500ms), start + 5s);
    // Behind the rate already: the deadline is in the past.
    EXPECT_LT(pace.deadline(1000, 0, start + 10s), start + 10s);
    // A write of 500 bytes gets their half second on top of either bound.
    EXPECT_EQ(pace.deadline(0, 500, start), start + 2500ms);
    EXPECT_EQ(pace.deadline(100'000, 500, start + 1s), start + 3500ms);
}

TEST(TransferPace, NoMinimumRateLeavesTheIdleBound) {
    const auto start = TransferPace::Clock::time_point() + 1000s;
    const TransferPace pace(0, 30s, start);
    EXPECT_EQ(pace.deadline(0, 1 << 20, start + 100s), start + 130s);
}

} // namespace
} // namespace lunvik::server
