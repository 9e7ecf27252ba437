// Commit groups from their first statement to their answers: many batches share one transaction and
// one sync; the next group is written while the one before it is synced (on a thread of its own) or,
// with a store across a network, while its commit is still out.
//
// Invariants:
// - At most one group is out (sent, its answer not read): `_out`. It is settled before any other
//   group is committed at once and before anything reads outside a group (settleAll()).
// - `_written` holds the groups in the log, oldest first, each with a ticket that grows by one; a
//   sync result for ticket T answers every group up to T, in order, and nobody hears of a group
//   (its views, its writer, its observers) before that.
// - A group that lost a race is tried again before anything that came after it, and in its order.
// - Once the log could not be synced (a local file's), nothing more is promised: every later group
//   is refused until a restart, and the engine says it is unhealthy.
// - A group whose outcome the store cannot tell (its connection went during its commit, or a sync
//   failed on a server's store) waits in `_doubtful`, unanswered and unpublished, until the store
//   says which of its batches are there; it is then answered as what happened and, if committed,
//   goes on as any written group. It is never applied again by this instance. Past the settle
//   wait it is answered `unavailable` (the client's resend under the same batch id then tells).
#pragma once

#include "server/documents/batch_writer.h"
#include "server/documents/commit_sequence.h"
#include "server/documents/jobs.h"
#include "server/documents/store/store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lunvik::server {

class CommitPipeline {
public:
    // Starts the sync thread; its results come to `queue`. `settleWait`: how long a group in doubt
    // waits for the store to tell whether it committed.
    CommitPipeline(Store& store, BatchWriter& writer, CommitSequence& sequence, JobQueue& queue,
                   std::chrono::milliseconds settleWait);
    ~CommitPipeline(); // stops the sync thread: nothing may be written after the engine thread ended
    CommitPipeline(const CommitPipeline&) = delete;
    CommitPipeline& operator=(const CommitPipeline&) = delete;

    // One group of commits, in their order.
    void commit(std::vector<CommitJob> group);
    // Answers the groups a sync made durable (or failed).
    void finishSynced(const std::vector<SyncResult>& results);
    // Waits until every written group is durable (or failed) and answered.
    void drainWritten();
    // No group out: before anything that reads outside a group.
    void settleAll();
    // Asks the store about the groups in doubt (at most every few hundred ms unless `last`), and
    // answers those it can tell or that waited past the settle wait; `last` answers all.
    void settleDoubts(bool last = false);
    [[nodiscard]] bool hasDoubts() const { return !_doubtful.empty(); }
    // How often the engine should call settleDoubts() while there are doubts.
    static constexpr std::chrono::milliseconds kSettleEvery{200};

    [[nodiscard]] bool hasOut() const { return _out.has_value(); }
    // None of this instance's own commits on their way.
    [[nodiscard]] bool idle() const { return _written.empty() && !_out; }
    // The store answered between commits: commits reach it again, unless the log is broken.
    void storeAnswered();
    // The last group commit reached the disk; false from a failed one until one succeeds again.
    [[nodiscard]] bool commitsReachStorage() const { return _storageCommits.load(); }

private:
    // A group in the log, waiting for the sync that makes it durable before anyone hears of it.
    using Clock = std::chrono::steady_clock;
    struct WrittenGroup {
        std::vector<CommitJob> jobs;
        std::vector<Outcome> outcomes;
        std::uint64_t ticket = 0;
        std::optional<Clock::time_point> doubtSince; // it was in doubt from then, and settled
    };
    // A group the store cannot yet say committed or not; its outcomes' numbers are the group's own
    // (from 1) or, after a failed sync, the sequence's.
    struct DoubtfulGroup {
        std::vector<CommitJob> jobs;
        std::vector<Outcome> outcomes;
        Clock::time_point since;
    };
    // A group whose commit went out, its answer not yet read.
    struct OutGroup {
        std::vector<CommitJob> jobs;
        std::vector<Outcome> outcomes;
    };

    // `send`: the group's commit goes out and is answered by settleOut(), while the next group is
    // read and applied.
    void commitJobs(std::vector<CommitJob> group, bool send);
    void toSync(std::vector<CommitJob> jobs, std::vector<Outcome> outcomes,
                std::optional<Clock::time_point> doubtSince = std::nullopt);
    void inDoubt(std::vector<CommitJob> jobs, std::vector<Outcome> outcomes,
                 std::optional<Clock::time_point> since = std::nullopt);
    // Answers unavailable the groups in doubt past the settle wait (`all`: every one).
    void expireDoubts(Clock::time_point now, bool all);
    // What the store's records say of one group in doubt, on to the sync; true when it committed.
    bool settle(DoubtfulGroup& group, const std::vector<std::optional<BatchRecord>>& records,
                std::size_t& next);
    std::optional<OutGroup> settleOut();
    void finishGroup(WrittenGroup& group, bool durable, bool mayBeStored = false);
    void syncLoop();
    void askSync(std::uint64_t ticket);

    Store& _store;
    BatchWriter& _writer;
    CommitSequence& _sequence;
    JobQueue& _queue;

    // Engine thread only.
    std::deque<WrittenGroup> _written;
    std::optional<OutGroup> _out; // the group whose commit is out (Store::sendGroup)
    std::uint64_t _lastTicket = 0;
    bool _logBroken = false;
    const std::chrono::milliseconds _settleWait;
    std::deque<DoubtfulGroup> _doubtful;
    Clock::time_point _nextSettle;
    bool _settleFailing = false; // the last try could not settle: said once until one can
    std::atomic<bool> _storageCommits{true};

    std::mutex _syncMutex;
    std::condition_variable _syncWake;
    std::uint64_t _syncAsked = 0; // under `_syncMutex`
    bool _syncStopping = false;   // under `_syncMutex`
    std::thread _syncThread;
};

} // namespace lunvik::server
