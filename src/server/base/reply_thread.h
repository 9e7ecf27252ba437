// One thread that runs callbacks when they fall due, in due order (equal times in the order posted):
// the throttled replies of sign-in wait here without holding a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lunvik::server {

class ReplyThread {
public:
    using Clock = std::chrono::steady_clock;

    // `name` opens the log line of a callback that throws.
    explicit ReplyThread(std::string name);
    ~ReplyThread();
    ReplyThread(const ReplyThread&) = delete;
    ReplyThread& operator=(const ReplyThread&) = delete;

    void post(Clock::time_point due, std::function<void()> fn);
    // Runs whatever is still queued at once, then ends the thread.
    void stop();

private:
    struct Item {
        Clock::time_point due;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    static bool later(const Item& a, const Item& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
    void run();

    std::string _name;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::vector<Item> _queue; // a min-heap by (due, seq)
    std::uint64_t _nextSeq = 0;
    bool _stopping = false;
    std::thread _thread; // last: it starts in the constructor and uses the members above
};

} // namespace lunvik::server
