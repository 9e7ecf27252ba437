#include "server/net/network_loop.h"

#include "server/delivery/wake_batch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lunvik::server::net {

NetworkLoop::NetworkLoop() : _work(boost::asio::make_work_guard(_io)) {
    // The loop's descriptors (its epoll, wake-up and timer) are taken now, at start: made with the
    // first connection instead, they may be refused once descriptors run out, and the loop with them.
    boost::asio::steady_timer first(_io);
}

void NetworkLoop::wake(std::weak_ptr<Waker> who) {
    {
        std::lock_guard lock(_mutex);
        _woken.push_back(std::move(who));
        if (std::exchange(_posted, true)) {
            return;
        }
    }
    if (WakeBatch::open()) {
        WakeBatch::hold([self = shared_from_this()] { self->post(); });
    } else {
        post();
    }
}

void NetworkLoop::post() {
    boost::asio::post(_io, [self = shared_from_this()] { self->drain(); });
}

void NetworkLoop::drain() {
    {
        std::lock_guard lock(_mutex);
        std::swap(_woken, _draining);
        _posted = false;
    }
    for (const auto& weak : _draining) {
        if (auto who = weak.lock()) {
            who->woken();
        }
    }
    _draining.clear();
}

void NetworkLoop::run() {
    _io.run();
}

void NetworkLoop::release() {
    _work.reset();
}

void NetworkLoop::stop() {
    _io.stop();
}

} // namespace lunvik::server::net
