#include "server/base/reply_thread.h"

#include "server/base/thread_name.h"

#include "server/base/log.h"

#include <algorithm>

namespace lunvik::server {

ReplyThread::ReplyThread(std::string name) : _name(std::move(name)), _thread([this] { run(); }) {}

ReplyThread::~ReplyThread() {
    stop();
}

void ReplyThread::post(Clock::time_point due, std::function<void()> fn) {
    {
        std::lock_guard lock(_mutex);
        _queue.push_back({due, _nextSeq++, std::move(fn)});
        std::push_heap(_queue.begin(), _queue.end(), later);
    }
    _wake.notify_one();
}

void ReplyThread::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void ReplyThread::run() {
    nameThisThread(_name);
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_queue.empty()) {
            if (_stopping) {
                return;
            }
            _wake.wait(lock);
            continue;
        }
        if (!_stopping && Clock::now() < _queue.front().due) {
            _wake.wait_until(lock, _queue.front().due);
            continue;
        }
        std::pop_heap(_queue.begin(), _queue.end(), later);
        auto fn = std::move(_queue.back().fn);
        _queue.pop_back();
        lock.unlock();
        try {
            fn();
        } catch (const std::exception& e) {
            log::error(_name + ": reply callback threw: " + e.what());
        } catch (...) {
            log::error(_name + ": reply callback threw");
        }
        lock.lock();
    }
}

} // namespace lunvik::server
