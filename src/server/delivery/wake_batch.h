// Wakes of the network loops held back while one thread hands out a burst of frames (a commit's
// changes to every listener), so that each loop is woken once for its share rather than once per
// connection. Header-only, so that whoever hands out frames can open one without linking to the
// loops themselves.
#pragma once

#include <functional>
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
        // A wake may hand out frames of its own and so open a batch again.
        while (!s.held.empty()) {
            std::vector<std::function<void()>> due = std::exchange(s.held, {});
            for (auto& wake : due) {
                wake();
            }
        }
    }
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    // Whether a batch is open on this thread.
    [[nodiscard]] static bool open() { return state().depth > 0; }
    // Runs `wake` when the outermost batch of this thread closes; to be called only while one is open.
    static void hold(std::function<void()> wake) { state().held.push_back(std::move(wake)); }

private:
    struct State {
        int depth = 0;
        std::vector<std::function<void()>> held;
    };
    static State& state() {
        thread_local State s;
        return s;
    }
};

} // namespace lunvik::server
