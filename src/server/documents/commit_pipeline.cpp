#include "server/documents/commit_pipeline.h"

#include "server/delivery/wake_batch.h"

#include "core/codec.h"
#include "server/base/error_code.h"
#include "server/base/log.h"
#include "server/base/metrics.h"
#include "server/base/thread_name.h"
#include "server/documents/reply_frames.h"

namespace lunvik::server {
namespace {

using core::wire::Failure;

Failure storageFailed() {
    return {"unavailable", "The storage could not save the commit.", {}};
}

void refuse(std::vector<CommitJob>& jobs) {
    for (CommitJob& job : jobs) {
        job.sink->send(failureReply(job.requestId, storageFailed()));
        metrics().commitAnswered(metric::CommitResult::Failed, job.taken);
    }
}

// Where the store placed the group's commits (Store::commitGroup).
void renumber(std::vector<Outcome>& outcomes, std::uint64_t moved) {
    for (Outcome& outcome : outcomes) {
        if (!outcome.failure && outcome.renumber) {
            outcome.result.seq += moved;
        }
    }
}

} // namespace

CommitPipeline::CommitPipeline(Store& store, BatchWriter& writer, CommitSequence& sequence, JobQueue& queue,
                               std::chrono::milliseconds settleWait)
    : _store(store), _writer(writer), _sequence(sequence), _queue(queue), _settleWait(settleWait) {
    _syncThread = std::thread([this] {
        nameThisThread("sync");
        syncLoop();
    });
}

CommitPipeline::~CommitPipeline() {
    {
        std::lock_guard lock(_syncMutex);
        _syncStopping = true;
    }
    _syncWake.notify_one();
    _syncThread.join();
}

void CommitPipeline::commit(std::vector<CommitJob> group) {
    settleDoubts();
    commitJobs(std::move(group), _store.sendsGroups());
}

void CommitPipeline::commitJobs(std::vector<CommitJob> group, bool send) {
    std::vector<Outcome> outcomes;
    outcomes.reserve(group.size());
    BatchWriter::Mark before = _writer.mark();
    bool inLog = false;
    bool doubtful = false; // its commit went out and its answer with the connection
    if (_logBroken) {
        refuse(group);
        return;
    }
    // A group that lost a race with another writer of the same storage is tried again, a few
    // times: each try sees what the winner committed.
    constexpr int kTries = 4;
    for (int attempt = 1; attempt <= kTries && !inLog; ++attempt) {
        // Other writers of the same storage may have changed what an account holds.
        _writer.beginAttempt(before);
        outcomes.clear();
        try {
            // Another writer of the same storage may have committed since this one's last group.
            const std::uint64_t numberedFrom = _store.beginGroup();
            _writer.numberFrom(numberedFrom);
            {
                std::vector<core::Path> paths;
                std::vector<std::pair<std::string, std::string>> batchIds;
                std::vector<std::string> writers;
                for (const CommitJob& job : group) {
                    batchIds.emplace_back(job.writer.uid, job.commit.batchId);
                    writers.push_back(job.writer.uid);
                    for (const core::Write& write : job.commit.writes) {
                        paths.push_back(write.path);
                    }
                }
                _store.prefetch(paths, batchIds, writers);
            }
            for (CommitJob& job : group) {
                outcomes.push_back(_writer.apply(job));
            }
            if (_writer.seq() != numberedFrom) {
                _store.setLastSeq(_writer.seq());
            }
            _writer.maybePrune();
            if (send) {
                if (std::optional<OutGroup> lost = settleOut()) {
                    // The group before lost a race: it goes again first, and this one after it,
                    // on what it then finds.
                    _store.rollbackGroup();
                    commitJobs(std::move(lost->jobs), false);
                    before = _writer.mark();
                    --attempt;
                    continue;
                }
                _store.sendGroup();
                _out = OutGroup{std::move(group), std::move(outcomes)};
                _writer.endGroup(true);
                return;
            }
            const std::uint64_t moved = _store.commitGroup();
            renumber(outcomes, moved);
            _writer.moved(moved);
            inLog = true;
        } catch (const std::exception& e) {
            const bool lost = errorCode(e) == ErrorCode::Aborted;
            if (!lost || attempt == kTries) {
                metrics().storeErrors.add();
                log::error(std::string("commit failed: ") + e.what());
            }
            doubtful = !lost && _store.groupInDoubt();
            try {
                _store.rollbackGroup();
            } catch (const std::exception& inner) {
                log::error(std::string("rollback failed: ") + inner.what());
            }
            if (!lost) {
                break;
            }
        }
    }
    _writer.endGroup(inLog);
    if (!_logBroken) {
        _storageCommits = inLog;
    }
    if (!inLog) {
        _writer.beginAttempt(before); // the numbers go back; nothing stays cached
        if (doubtful) {
            inDoubt(std::move(group), std::move(outcomes));
            return;
        }
        refuse(group);
        return;
    }
    toSync(std::move(group), std::move(outcomes));
}

// In the log: answered once a sync says it is durable.
void CommitPipeline::toSync(std::vector<CommitJob> jobs, std::vector<Outcome> outcomes,
                            std::optional<Clock::time_point> doubtSince) {
    WrittenGroup group;
    group.ticket = ++_lastTicket;
    group.jobs = std::move(jobs);
    group.outcomes = std::move(outcomes);
    group.doubtSince = doubtSince;
    _written.push_back(std::move(group));
    askSync(_lastTicket);
}

// The answer to the group out: written, to be answered once durable; refused; or, when it lost a
// race, given back to be tried again (before anything that came after it).
std::optional<CommitPipeline::OutGroup> CommitPipeline::settleOut() {
    if (!_out) {
        return std::nullopt;
    }
    OutGroup group = std::move(*_out);
    _out.reset();
    std::uint64_t moved = 0;
    try {
        moved = _store.awaitGroup();
    } catch (const std::exception& e) {
        if (errorCode(e) == ErrorCode::Aborted) {
            return group;
        }
        metrics().storeErrors.add();
        log::error(std::string("commit failed: ") + e.what());
        if (!_logBroken) {
            _storageCommits = false;
        }
        if (_store.groupInDoubt()) {
            inDoubt(std::move(group.jobs), std::move(group.outcomes));
            return std::nullopt;
        }
        refuse(group.jobs);
        return std::nullopt;
    }
    if (!_logBroken) {
        _storageCommits = true;
    }
    renumber(group.outcomes, moved);
    toSync(std::move(group.jobs), std::move(group.outcomes));
    return std::nullopt;
}

void CommitPipeline::settleAll() {
    while (std::optional<OutGroup> lost = settleOut()) {
        commitJobs(std::move(lost->jobs), false);
    }
}

// ---- groups in doubt: answered as the store says they went, never applied again ----

void CommitPipeline::inDoubt(std::vector<CommitJob> jobs, std::vector<Outcome> outcomes,
                             std::optional<Clock::time_point> since) {
    const Clock::time_point now = Clock::now();
    _doubtful.push_back({std::move(jobs), std::move(outcomes), since.value_or(now)});
    // The store has just failed: asked again shortly, not at once.
    _nextSettle = std::max(_nextSettle, now + kSettleEvery);
}

void CommitPipeline::settleDoubts(bool last) {
    if (_doubtful.empty()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!last && now < _nextSettle) {
        return;
    }
    _nextSettle = now + kSettleEvery;
    // Those past the wait are answered before another try, which may itself wait to connect.
    expireDoubts(now, false);
    if (_doubtful.empty()) {
        return;
    }
    // The batches each group applied in this try (not those refused, nor those sent again).
    std::vector<std::pair<std::string, std::string>> batches;
    for (const DoubtfulGroup& group : _doubtful) {
        for (std::size_t i = 0; i < group.jobs.size(); ++i) {
            if (!group.outcomes[i].failure && !group.outcomes[i].resent) {
                batches.emplace_back(group.jobs[i].writer.uid, group.jobs[i].commit.batchId);
            }
        }
    }
    std::vector<std::optional<BatchRecord>> records;
    try {
        records = _store.settleBatches(batches);
    } catch (const std::exception& e) {
        if (!std::exchange(_settleFailing, true)) {
            log::warn(std::string("commits whose answer was lost cannot be settled yet: ") + e.what());
        }
        expireDoubts(Clock::now(), last);
        return;
    }
    _settleFailing = false;
    std::deque<DoubtfulGroup> groups = std::move(_doubtful);
    _doubtful.clear();
    std::size_t next = 0;
    std::size_t committed = 0;
    for (DoubtfulGroup& group : groups) {
        committed += settle(group, records, next) ? 1 : 0;
    }
    log::info("settled " + std::to_string(groups.size()) +
              " commit groups whose answer was lost: " + std::to_string(committed) + " had committed");
}

void CommitPipeline::expireDoubts(Clock::time_point now, bool all) {
    std::size_t expired = 0;
    for (auto it = _doubtful.begin(); it != _doubtful.end();) {
        if (all || now - it->since >= _settleWait) {
            refuse(it->jobs);
            expired += it->jobs.size();
            it = _doubtful.erase(it);
        } else {
            ++it;
        }
    }
    if (expired > 0) {
        log::error(std::to_string(expired) + " commits whose outcome the store could not tell within " +
                   std::to_string(_settleWait.count()) + " ms were answered unavailable");
    }
}

bool CommitPipeline::settle(DoubtfulGroup& group, const std::vector<std::optional<BatchRecord>>& records,
                            std::size_t& next) {
    std::vector<Outcome>& outcomes = group.outcomes;
    std::vector<const std::optional<BatchRecord>*> found(outcomes.size(), nullptr);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i].failure && !outcomes[i].resent) {
            found[i] = &records.at(next++);
        }
    }
    // The group committed when a batch of it is there as this try made it: with its time (a
    // later try of the same batch id gets a later one). Its place is where that batch's is.
    std::optional<std::uint64_t> moved;
    for (std::size_t i = 0; i < outcomes.size() && !moved; ++i) {
        const std::optional<BatchRecord>* record = found[i];
        if (record != nullptr && record->has_value() && (*record)->time == outcomes[i].result.commitTime &&
            (*record)->seq >= outcomes[i].result.seq) {
            moved = (*record)->seq - outcomes[i].result.seq;
        }
    }
    if (moved) {
        renumber(outcomes, *moved);
        toSync(std::move(group.jobs), std::move(outcomes), group.since);
        return true;
    }
    // Not committed: each batch is answered as the store has it (applied once by another try, or
    // not at all), never applied here again.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        Outcome& outcome = outcomes[i];
        if (found[i] != nullptr && found[i]->has_value()) {
            const BatchRecord& record = **found[i];
            outcome.result = {record.seq, record.time};
            outcome.resent = true;
            outcome.renumber = false;
            outcome.updates.clear();
            outcome.texts.clear();
            outcome.announcements.clear();
        } else if (found[i] != nullptr || (outcome.resent && outcome.renumber)) {
            // Absent; or a batch twice in the group, whose first went with it.
            outcome = Outcome{};
            outcome.failure = storageFailed();
        }
    }
    toSync(std::move(group.jobs), std::move(outcomes), group.since);
    return false;
}

void CommitPipeline::storeAnswered() {
    if (!_logBroken) {
        _storageCommits = true;
    }
}

void CommitPipeline::finishGroup(WrittenGroup& group, bool durable, bool mayBeStored) {
    // The group's replies and its commits' changes reach each network loop in one hand-over.
    const WakeBatch batch;
    for (std::size_t i = 0; i < group.jobs.size(); ++i) {
        CommitJob& job = group.jobs[i];
        Outcome& outcome = group.outcomes[i];
        if (!durable) {
            job.sink->send(failureReply(job.requestId, storageFailed()));
            metrics().commitAnswered(metric::CommitResult::Failed, job.taken);
            if (!outcome.failure && !outcome.resent && !mayBeStored) {
                // Nobody hears of it: what comes after must not wait for it.
                _sequence.skip(outcome.result.seq);
            }
            continue;
        }
        if (outcome.failure) {
            // The store's failures are the server's; the rest were the request's.
            const ErrorCode code = errorCode(*outcome.failure);
            const bool ours = code == ErrorCode::Unavailable || code == ErrorCode::Internal;
            metrics().commitAnswered(ours ? metric::CommitResult::Failed : metric::CommitResult::Refused,
                                     job.taken);
            job.sink->send(failureReply(job.requestId, std::move(*outcome.failure)));
            continue;
        }
        auto reply = [sink = job.sink, id = job.requestId, result = outcome.result,
                      announcements = std::move(outcome.announcements), taken = job.taken] {
            sink->send(textFrame(core::codec::encodeReply({id, core::wire::ResultBody(result)})));
            metrics().commitAnswered(metric::CommitResult::Ok, taken);
            for (const Announcement& announcement : announcements) {
                announcement();
            }
        };
        if (outcome.resent) {
            // Answered once its views have it, as the first time.
            _sequence.once(outcome.result.seq, std::move(reply));
            continue;
        }
        _sequence.own(CommitNotice{outcome.result.seq, std::move(outcome.updates), std::move(outcome.texts)},
                      std::move(reply));
    }
    _sequence.endGroup();
}

// ---- durability: the log is synced on a thread of its own while the next group is written ----

void CommitPipeline::syncLoop() {
    std::unique_lock lock(_syncMutex);
    std::uint64_t done = 0;
    for (;;) {
        _syncWake.wait(lock, [&] { return _syncStopping || _syncAsked > done; });
        if (_syncAsked <= done) {
            return;
        }
        const std::uint64_t target = _syncAsked;
        lock.unlock();
        bool ok = true;
        try {
            _store.syncLog();
        } catch (const std::exception& e) {
            metrics().storeErrors.add();
            log::error(std::string("commit failed: ") + e.what());
            ok = false;
        }
        lock.lock();
        done = target;
        _queue.pushSynced({target, ok});
    }
}

void CommitPipeline::askSync(std::uint64_t ticket) {
    {
        std::lock_guard lock(_syncMutex);
        _syncAsked = ticket;
    }
    _syncWake.notify_one();
}

void CommitPipeline::finishSynced(const std::vector<SyncResult>& results) {
    for (const SyncResult& r : results) {
        if (!r.ok && !_store.syncFailureIsFatal()) {
            // The store may have the groups or not: they are answered as failed, and the views
            // learn which from the store (watchForGaps) rather than from this instance.
            log::error("the store could not say that the commits are durable: they wait until it can");
            while (!_written.empty() && _written.front().ticket <= r.ticket) {
                WrittenGroup& group = _written.front();
                inDoubt(std::move(group.jobs), std::move(group.outcomes), group.doubtSince);
                _written.pop_front();
            }
            continue;
        }
        if (!r.ok && !_logBroken) {
            // What the kernel failed to write may be gone with no later sync saying so: nothing
            // after it can be promised either. The server stays up, unhealthy, to be restarted.
            _logBroken = true;
            _storageCommits = false;
            log::error("the write-ahead log could not be synced: commits are refused until a restart");
        }
        while (!_written.empty() && _written.front().ticket <= r.ticket) {
            finishGroup(_written.front(), r.ok && !_logBroken);
            _written.pop_front();
        }
    }
}

void CommitPipeline::drainWritten() {
    settleAll();
    while (!_written.empty()) {
        std::vector<SyncResult> results;
        _queue.awaitSynced(results);
        finishSynced(results);
    }
}

} // namespace lunvik::server
