#include "server/base/worker_pool.h"

#include "server/base/log.h"
#include "server/base/thread_name.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sched.h>
#endif

namespace lunvik::server {

namespace {

void takeBackgroundPriority(const std::string& name) {
#ifdef __linux__
    // A worker at normal priority kept a request thread woken onto its CPU waiting for it for
    // milliseconds at a time, though other CPUs were idle.
    sched_param none{};
    if (sched_setscheduler(0, SCHED_IDLE, &none) != 0) {
        log::warn(name + ": workers keep normal priority: " + std::strerror(errno));
    }
#else
    (void)name;
#endif
}

} // namespace

WorkerPool::WorkerPool(std::string name, unsigned threads, std::size_t maxQueued, std::size_t maxQueuedSecond,
                       Priority priority)
    : _name(std::move(name)), _maxQueued(maxQueued), _maxQueuedSecond(std::min(maxQueued, maxQueuedSecond)) {
    threads = std::max(1u, threads);
    _threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        _threads.emplace_back([this, priority] {
            nameThisThread(_name);
            loop(priority);
        });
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
        if (t.joinable()) {
            t.join();
        }
    }
}

void WorkerPool::loop(Priority priority) {
    if (priority == Priority::Background) {
        takeBackgroundPriority(_name);
    }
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
