// What one thread hands to the network loops in a burst (a commit's changes to every listener),
// held until the burst ends: each loop then gets its share in one hand-over, and is woken once,
// instead of once per connection (by the LoopWaker when several are asleep). It needs only the
// loops' interface, so that whoever hands out frames can open one without linking to them.
#pragma once

#include "server/delivery/frame_loop.h"
#include "server/delivery/loop_waker.h"

#include <memory>
#include <utility>
#include <vector>

namespace lunvik::server {

class WakeBatch {
public:
    WakeBatch() { ++state().depth; }
    ~WakeBatch() {
        State& s = state();
        if (--s.depth > 0) {
            return;
        }
        // A hand-over may lead to frames of its own, and so to a batch again. One loop to wake is
        // woken here; several are left to the waker, so that the sender pays one wake, not one a loop.
        while (!s.shares.empty()) {
            std::vector<Share> shares = std::exchange(s.shares, {});
            s.last = 0;
            std::vector<std::shared_ptr<FrameLoop>> asleep;
            for (Share& share : shares) {
                if (share.loop->handOverQuietly(std::move(share.frames))) {
                    asleep.push_back(std::move(share.loop));
                }
            }
            if (asleep.size() == 1) {
                asleep.front()->wakeUp();
            } else if (!asleep.empty()) {
                LoopWaker::shared().wake(std::move(asleep));
            }
        }
    }
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    // Whether a batch is open on this thread.
    [[nodiscard]] static bool open() { return state().depth > 0; }

    // To be called only while one is open: `frame` goes to `loop` when the outermost batch closes,
    // after the frames held for it before.
    static void hold(FrameLoop& loop, HandedFrame frame) {
        State& s = state();
        if (s.last >= s.shares.size() || s.shares[s.last].loop.get() != &loop) {
            s.last = 0;
            while (s.last < s.shares.size() && s.shares[s.last].loop.get() != &loop) {
                ++s.last;
            }
            if (s.last == s.shares.size()) {
                s.shares.push_back({loop.shared_from_this(), {}});
            }
        }
        s.shares[s.last].frames.push_back(std::move(frame));
    }

private:
    struct Share {
        std::shared_ptr<FrameLoop> loop;
        std::vector<HandedFrame> frames;
    };
    struct State {
        int depth = 0;
        std::vector<Share> shares; // a few: one a loop
        std::size_t last = 0;      // the share used last: consecutive frames mostly go to one loop
    };
    static State& state() {
        thread_local State s;
        return s;
    }
};

} // namespace lunvik::server
