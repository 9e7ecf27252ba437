#include "server/worker_pool.h"

#include "server/log.h"

#include <algorithm>

namespace lunvik::server {

WorkerPool::WorkerPool(std::string name, unsigned threads, std::size_t maxQueued, std::size_t maxQueuedSecond)
    : _name(std::move(name)), _maxQueued(maxQueued), _maxQueuedSecond(std::min(maxQueued, maxQueuedSecond)) {
    threads = std::max(1u, threads);
    _threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        _threads.emplace_back([this] { loop(); });
    }
}

WorkerPool::~WorkerPool() {
    stop();
}

WorkerPool::Admission WorkerPool::submit(std::function<void()> job, std::function<void()> cancelled,
                                         Lane lane) {
    {
        std::lock_guard lock(_mutex);
        if (_stopping) {
            return Admission::Stopping;
        }
        // Counts waiting jobs, not running ones. With limits 10 and 4, a fifth waiting second-lane
        // job is refused while the first lane may still fill the queue to 10.
        if (_first.size() + _second.size() >= _maxQueued ||
            (lane == Lane::Second && _second.size() >= _maxQueuedSecond)) {
            return Admission::Full;
        }
        (lane == Lane::First ? _first : _second).push_back({std::move(job), std::move(cancelled)});
    }
    _wake.notify_one();
    return Admission::Queued;
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    for (auto& t : _threads) {
        // The destructor calls stop() again after an explicit one; threads already joined are
        // skipped.
        if (t.joinable()) {
            t.join();
        }
    }
}

void WorkerPool::loop() {
    for (;;) {
        Job job;
        bool cancelled = false;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_first.empty() || !_second.empty(); });
            if (_first.empty() && _second.empty()) {
                return;
            }
            auto& lane = _first.empty() ? _second : _first;
            job = std::move(lane.front());
            lane.pop_front();
            cancelled = _stopping;
        }
        try {
            if (cancelled) {
                job.cancelled();
            } else {
                job.run();
            }
        } catch (const std::exception& e) {
            log::error(_name + ": " + e.what());
        } catch (...) {
            log::error(_name + ": a job threw");
        }
    }
}

} // namespace lunvik::server
