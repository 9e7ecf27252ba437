// One network thread: an event loop of its own with the connections pinned to it. What other
// threads send those connections comes in hand-overs (a commit's frames for all of this loop's
// listeners at once, in a WakeBatch), and enters the outboxes on this thread, so that a delivery
// costs the sender neither a post nor a lock that the writer holds.
#pragma once

#include "server/delivery/frame_loop.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace lunvik::server::net {

class NetworkLoop : public FrameLoop {
public:
    // What a wake reaches on the loop's thread: a connection whose outbox has frames for it.
    class Waker {
    public:
        virtual ~Waker() = default;
        virtual void woken() = 0;
    };

    NetworkLoop();
    NetworkLoop(const NetworkLoop&) = delete;
    NetworkLoop& operator=(const NetworkLoop&) = delete;

    [[nodiscard]] boost::asio::io_context& context() { return _io; }

    // From any thread: `who` is woken on the loop's thread, unless it is gone by then. Wakes and
    // hand-overs that come before the loop took the last ones go with them in one post.
    void wake(std::weak_ptr<Waker> who);

    [[nodiscard]] bool onThisThread() const override;
    void handOver(std::vector<HandedFrame> frames) override;
    void handOver(HandedFrame frame) override;
    bool handOverQuietly(std::vector<HandedFrame> frames) override;
    void wakeUp() override;
    // On the loop's thread: frames handed over for `outbox` enter it from now on, until forget().
    void adopt(Outbox& outbox);
    void forget(const Outbox& outbox);

    // Runs the loop until release() and the end of its work, or stop().
    void run();
    // Lets run() return once the loop has nothing left to do.
    void release();
    void stop();

    // Connections served by this loop now: a new one goes to the loop with the fewest.
    std::atomic<std::size_t> connections{0};

private:
    // With the mutex held: whether a post is to be made.
    bool due() { return !std::exchange(_posted, true); }
    void post();
    void drain();

    boost::asio::io_context _io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
    std::mutex _mutex;
    std::vector<std::weak_ptr<Waker>> _woken;
    std::vector<HandedFrame> _inbox;
    bool _posted = false;
    // The loop thread's only.
    std::vector<std::weak_ptr<Waker>> _draining;
    std::vector<HandedFrame> _handing;
    std::unordered_map<const Outbox*, std::uint64_t> _outboxes; // by address, with their numbers
};

} // namespace lunvik::server::net
