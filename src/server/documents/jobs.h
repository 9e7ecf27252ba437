// The engine's work as it waits for its one thread, and the queue it waits in.
#pragma once

#include "core/protocol.h"
#include "server/delivery/sink.h"
#include "server/documents/bus/bus.h"
#include "server/documents/commit_observer.h"
#include "server/documents/rules.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace lunvik::server {

struct CommitJob {
    std::shared_ptr<Sink> sink;
    core::wire::SessionUser writer;
    std::int64_t requestId;
    core::wire::Commit commit;
    std::chrono::steady_clock::time_point taken; // for lunvik_commit_seconds
    FileHosts fileHosts;                         // where the writer's messages may link
};
struct ListenJob {
    std::shared_ptr<Sink> sink;
    core::wire::SessionUser reader;
    std::int64_t requestId;
    core::wire::Listen listen;
};
struct UnlistenJob {
    std::shared_ptr<Sink> sink;
    std::int64_t requestId;
    std::int64_t target;
};
struct DropJob {
    const Sink* sink;
    std::optional<core::wire::Failure> notify;
};
struct ReadJob {
    core::Path path;
    std::function<void(core::MapPtr)> done;
};
struct LoadOlderJob {
    std::shared_ptr<Sink> sink;
    std::int64_t requestId;
    std::int64_t target;
};
// Another instance's commit (or this one's coming back), from the bus.
struct RemoteJob {
    CommitNotice notice;
};
// An observer that sees every commit applied from this job on.
struct SubscribeJob {
    std::shared_ptr<CommitObserver> observer;
};
// A job taken out of turn (a remote commit applied early).
struct DoneJob {};
using Job = std::variant<CommitJob, ListenJob, UnlistenJob, LoadOlderJob, DropJob, ReadJob, RemoteJob,
                         SubscribeJob, DoneJob>;

// The sync thread's word on the groups in the log.
struct SyncResult {
    std::uint64_t ticket; // every group up to this one
    bool ok;
};

// Everything that wakes the engine thread, under one mutex and one condition variable: jobs from any
// thread, the sync thread's results, and the stop. Invariants: a job is taken once, in the order it
// came (remote commits may be taken ahead of it, by takeRemote); after stop() nothing more is pushed
// by the engine's own callers.
class JobQueue {
public:
    void push(Job job);
    // From the bus's threads; dropped once stopped (nothing more is taken from the bus then).
    void pushRemote(CommitNotice notice);
    void pushSynced(SyncResult result);
    void stop();

    enum class Took { Work, Idle, Stopped };
    // Waits for work (at most `wait`, when given) and moves what is there into the two lists: Work;
    // Idle when the wait ran out; Stopped when stopped and nothing is left.
    Took take(std::vector<Job>& jobs, std::vector<SyncResult>& synced,
              std::optional<std::chrono::milliseconds> wait);
    // Whether anything waits now.
    [[nodiscard]] bool empty();
    // The sync results that came so far (none: empty), without waiting.
    void takeSynced(std::vector<SyncResult>& synced);
    // Waits until some come.
    void awaitSynced(std::vector<SyncResult>& synced);
    // Waits until `deadline` for remote commits in the queue and takes them all out of turn; false
    // when none came by then, or at once once stopped.
    bool takeRemote(std::chrono::steady_clock::time_point deadline, std::vector<CommitNotice>& out);

private:
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    std::vector<SyncResult> _synced;
    bool _stopping = false;
};

} // namespace lunvik::server
