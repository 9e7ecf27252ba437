// One network thread: an event loop of its own with the connections pinned to it, and the wakes of
// those connections gathered, so that frames handed out for many of them at once (a commit's
// changes) cost the loop one hand-over instead of one post per connection.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lunvik::server::net {

class NetworkLoop : public std::enable_shared_from_this<NetworkLoop> {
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

    // From any thread: `who` is woken on the loop's thread, unless it is gone by then. Wakes asked
    // for before the loop took the last ones go with them in one post; inside a WakeBatch the post
    // waits until the batch closes.
    void wake(std::weak_ptr<Waker> who);

    // Runs the loop until release() and the end of its work, or stop().
    void run();
    // Lets run() return once the loop has nothing left to do.
    void release();
    void stop();

    // Connections served by this loop now: a new one goes to the loop with the fewest.
    std::atomic<std::size_t> connections{0};

private:
    void post();
    void drain();

    boost::asio::io_context _io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
    std::mutex _mutex;
    std::vector<std::weak_ptr<Waker>> _woken;
    bool _posted = false;
    std::vector<std::weak_ptr<Waker>> _draining; // the loop thread's only
};

} // namespace lunvik::server::net
