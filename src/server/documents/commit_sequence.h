// The commit sequence as this instance's views see it: every commit reaches them once, in the order
// of its number, whoever made it. This instance's own commits come from the commit pipeline; the
// others' from the bus, which may bring them late, twice, or never (then the views are read again
// from the store, which has every commit).
//
// Invariants:
// - Every commit up to applied() is in the views; none after it is.
// - `_pending` holds commits (and what waits for them: a writer's answer) numbered after
//   applied() + 1, each once; it drains as soon as the next one in line comes.
// - A hole in the sequence is waited for at most the gap wait, then the views are read again.
// - Without peers (Bus::hasPeers) nobody else commits: nothing is waited for, missed or polled.
#pragma once

#include "server/documents/bus/bus.h"
#include "server/documents/jobs.h"
#include "server/documents/live_views.h"
#include "server/documents/store/store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace lunvik::server {

class CommitSequence {
public:
    // `applied`: the store's last commit as this instance starts, which the views read as of.
    CommitSequence(Store& store, Bus& bus, LiveViews& views, JobQueue& queue,
                   std::chrono::milliseconds gapWait, std::uint64_t applied);

    // From now on the bus's commits come to the queue.
    void start();

    [[nodiscard]] std::uint64_t applied() const { return _applied; }
    // How long the engine thread may sleep with nothing to do before it looks for lost commits;
    // nullopt: forever, as nobody else commits.
    [[nodiscard]] std::optional<std::chrono::milliseconds> lookEvery() const;

    // ---- this instance's own commits, as their groups become durable ----
    // A commit for every instance: on the bus, and into the views once those before it are; `then`
    // (the writer's answer) runs once the views have it.
    void own(CommitNotice notice, std::function<void()> then);
    // A batch sent again: answered once the views have its first commit, as the first time.
    void once(std::uint64_t seq, std::function<void()> then);
    // A commit that nobody will hear of (its group failed and is not in the store): what comes after
    // it must not wait for it.
    void skip(std::uint64_t seq);
    // After a group's commits: they go out on the bus together, and what waited for them follows.
    void endGroup();

    // ---- everyone's commits ----
    void deliver(CommitNotice notice, std::function<void()> then);
    // The bus's commits among `jobs`, taken first (they are views' business only, and would cut the
    // commits between them into small groups).
    void takeRemoteFirst(std::vector<Job>& jobs);
    // Before a listen or a read: whatever any instance acknowledged before it is in what it reads.
    // The commits the store has and the views do not yet are awaited from the bus (taken out of turn
    // from the jobs after `from` and from the queue), and read from the store should they not come.
    void catchUp(std::vector<Job>& jobs, std::size_t from);
    // Looks for commits the bus lost (with none of this instance's own on their way); true when the
    // store answered the poll, which says it can be reached.
    bool watchForGaps();
    // The store answered when last asked between commits (asked only with peers).
    [[nodiscard]] bool storeReachable() const { return _storeReachable.load(); }

private:
    // A commit waiting for those before it, and what follows once the views have it.
    struct Pending {
        CommitNotice notice;
        std::vector<std::function<void()>> then;
    };

    void drainPending();
    void readViewsAgain();

    Store& _store;
    Bus& _bus;
    LiveViews& _views;
    JobQueue& _queue;
    const std::chrono::milliseconds _gapWait;
    const bool _peers;
    std::uint64_t _applied = 0;
    std::map<std::uint64_t, Pending> _pending;
    std::optional<std::chrono::steady_clock::time_point> _gapSince;
    std::chrono::steady_clock::time_point _lastPoll;
    std::atomic<bool> _storeReachable{true};
};

} // namespace lunvik::server
