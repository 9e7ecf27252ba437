#include "server/files/byte_rate.h"

#include <algorithm>
#include <thread>

namespace lunvik::server {

ByteRate::Clock::time_point ByteRate::reserve(std::uint64_t bytes, Clock::time_point now) {
    if (_rate == 0) {
        return now;
    }
    const auto burst = std::chrono::milliseconds(250);
    const auto takes = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(_rate)));
    std::lock_guard lock(_mutex);
    // Idle time saves up no more than a burst.
    const Clock::time_point from = std::max(_due, now);
    _due = from + takes;
    return std::max(now, _due - burst);
}

void ByteRate::wait(std::uint64_t bytes) {
    const Clock::time_point at = reserve(bytes);
    std::this_thread::sleep_until(at);
}

} // namespace lunvik::server
