// A fixed set of threads working through a bounded queue of jobs: slow work (password hashing,
// storage writes) never runs on a caller's thread, and a flood of it is refused rather than queued
// without end. Jobs of the first lane go before those of the second, and the second may fill only
// part of the queue: a flood of one kind of work cannot take all of it from the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lunvik::server {

class WorkerPool {
public:
    enum class Lane { First, Second };
    // Background: the workers give way at once to any other thread woken on their CPU and get the
    // least share of a busy one (Linux's SCHED_IDLE): for work whose latency matters less than
    // that of the threads serving requests.
    enum class Priority { Normal, Background };

    // `name` opens the log line of a job that throws. At most `maxQueued` jobs wait, of which at
    // most `maxQueuedSecond` (capped at `maxQueued`) of the second lane.
    WorkerPool(std::string name, unsigned threads, std::size_t maxQueued, std::size_t maxQueuedSecond,
               Priority priority = Priority::Normal);
    WorkerPool(std::string name, unsigned threads, std::size_t maxQueued)
        : WorkerPool(std::move(name), threads, maxQueued, maxQueued) {}
    // Stops: jobs still queued get their `cancelled` instead.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    enum class Admission { Queued, Full, Stopping };
    // On a worker, later: `job`, or `cancelled` when the pool stops first. Neither runs unless the
    // answer is Queued.
    [[nodiscard]] Admission submit(std::function<void()> job, std::function<void()> cancelled,
                                   Lane lane = Lane::First);
    void stop();

private:
    struct Job {
        std::function<void()> run;
        std::function<void()> cancelled;
    };
    void loop(Priority priority);

    std::string _name;
    std::size_t _maxQueued;
    std::size_t _maxQueuedSecond;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _first;
    std::deque<Job> _second;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

} // namespace lunvik::server
