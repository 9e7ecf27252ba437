// A rate of bytes shared by threads that move them: each waits its turn, so that together they move
// no more than the rate over time, and a quarter second's worth at most at once. Plain C++.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace lunvik::server {

class ByteRate {
public:
    using Clock = std::chrono::steady_clock;

    // 0: no bound, nobody waits.
    explicit ByteRate(std::uint64_t bytesPerSecond) : _rate(bytesPerSecond) {}

    // When `bytes` more may go, given what went before: now, or later. Thread-safe.
    [[nodiscard]] Clock::time_point reserve(std::uint64_t bytes, Clock::time_point now = Clock::now());
    // Waits until `bytes` more may go.
    void wait(std::uint64_t bytes);

    [[nodiscard]] std::uint64_t bytesPerSecond() const { return _rate; }

private:
    const std::uint64_t _rate;
    std::mutex _mutex;
    // When what was reserved so far has gone at the rate (in the past when idle).
    Clock::time_point _due{};
};

} // namespace lunvik::server
