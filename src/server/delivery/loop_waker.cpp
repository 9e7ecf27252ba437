#include "server/delivery/loop_waker.h"

#include "server/base/thread_name.h"

#include <utility>

namespace lunvik::server {

LoopWaker::LoopWaker()
    : _thread([this] {
          nameThisThread("loop-waker");
          run();
      }) {}

LoopWaker::~LoopWaker() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _due.notify_one();
    _thread.join();
}

LoopWaker& LoopWaker::shared() {
    static LoopWaker waker;
    return waker;
}

void LoopWaker::wake(std::vector<std::shared_ptr<FrameLoop>> loops) {
    bool first = false;
    {
        std::lock_guard lock(_mutex);
        first = _waiting.empty();
        if (first) {
            _waiting = std::move(loops);
        } else {
            _waiting.insert(_waiting.end(), loops.begin(), loops.end());
        }
    }
    if (first) {
        _due.notify_one();
    }
}

void LoopWaker::run() {
    std::vector<std::shared_ptr<FrameLoop>> due;
    std::unique_lock lock(_mutex);
    for (;;) {
        _due.wait(lock, [this] { return _stopping || !_waiting.empty(); });
        if (_waiting.empty()) {
            return;
        }
        std::swap(due, _waiting);
        lock.unlock();
        for (const auto& loop : due) {
            loop->wakeUp();
        }
        due.clear();
        lock.lock();
    }
}

} // namespace lunvik::server
