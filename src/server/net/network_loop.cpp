#include "server/net/network_loop.h"

#include "server/delivery/outbox.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <iterator>

namespace lunvik::server::net {

namespace {

thread_local const NetworkLoop* running = nullptr;

} // namespace

NetworkLoop::NetworkLoop() : _work(boost::asio::make_work_guard(_io)) {
    // The loop's descriptors (its epoll, wake-up and timer) are taken now, at start: made with the
    // first connection instead, they may be refused once descriptors run out, and the loop with them.
    boost::asio::steady_timer first(_io);
}

void NetworkLoop::wake(std::weak_ptr<Waker> who) {
    {
        std::lock_guard lock(_mutex);
        _woken.push_back(std::move(who));
        if (!due()) {
            return;
        }
    }
    post();
}

bool NetworkLoop::onThisThread() const {
    return running == this;
}

void NetworkLoop::handOver(std::vector<HandedFrame> frames) {
    if (handOverQuietly(std::move(frames))) {
        post();
    }
}

bool NetworkLoop::handOverQuietly(std::vector<HandedFrame> frames) {
    std::lock_guard lock(_mutex);
    if (_inbox.empty()) {
        _inbox.swap(frames);
    } else {
        _inbox.insert(_inbox.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
    }
    return due();
}

void NetworkLoop::wakeUp() {
    post();
}

void NetworkLoop::handOver(HandedFrame frame) {
    {
        std::lock_guard lock(_mutex);
        _inbox.push_back(std::move(frame));
        if (!due()) {
            return;
        }
    }
    post();
}

void NetworkLoop::adopt(Outbox& outbox) {
    _outboxes[&outbox] = outbox.id();
}

void NetworkLoop::forget(const Outbox& outbox) {
    _outboxes.erase(&outbox);
}

// `this` only: a handler that held the loop would keep it, and the context that holds the handler,
// alive for ever once the loop stopped with it queued. Whoever posts holds the loop meanwhile.
void NetworkLoop::post() {
    boost::asio::post(_io, [this] { drain(); });
}

void NetworkLoop::drain() {
    {
        std::lock_guard lock(_mutex);
        std::swap(_inbox, _handing);
        std::swap(_woken, _draining);
        _posted = false;
    }
    // An outbox gone meanwhile, or another at its address, takes nothing.
    for (HandedFrame& handed : _handing) {
        if (handed.fan) {
            for (const FanMember& member : *handed.fan) {
                const auto it = _outboxes.find(member.outbox);
                if (it != _outboxes.end() && it->second == member.outboxId) {
                    member.outbox->enter(QueuedFrame{handed.frame.text, member.target, nullptr, {}, std::nullopt});
                }
            }
            continue;
        }
        const auto it = _outboxes.find(handed.outbox);
        if (it != _outboxes.end() && it->second == handed.outboxId) {
            handed.outbox->enter(std::move(handed.frame));
        }
    }
    _handing.clear();
    for (const auto& weak : _draining) {
        if (auto who = weak.lock()) {
            who->woken();
        }
    }
    _draining.clear();
}

void NetworkLoop::run() {
    running = this;
    _io.run();
    running = nullptr;
}

void NetworkLoop::release() {
    _work.reset();
}

void NetworkLoop::stop() {
    _io.stop();
}

} // namespace lunvik::server::net
