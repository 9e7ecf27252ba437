// Wakes network loops for a thread that must not spend its time on it. A post to a loop asleep in
// epoll_wait costs a system call or two; the engine, which hands each commit's frames to every loop,
// spent a fifth of its time on them with 14 loops, and it is the one thread every commit waits for.
// Handed the loops that a burst made due, this thread wakes them, and the sender pays one wake.
#pragma once

#include "server/delivery/frame_loop.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lunvik::server {

class LoopWaker {
public:
    LoopWaker();
    ~LoopWaker();
    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;

    // The process's one, started at first use.
    static LoopWaker& shared();

    // From any thread: each loop's wakeUp() runs soon on this one.
    void wake(std::vector<std::shared_ptr<FrameLoop>> loops);

private:
    void run();

    std::mutex _mutex;
    std::condition_variable _due;
    std::vector<std::shared_ptr<FrameLoop>> _waiting;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace lunvik::server
