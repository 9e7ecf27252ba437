#include "server/documents/engine.h"

#include "core/codec.h"
#include "core/error.h"
#include "core/index_key.h"
#include "core/view.h"
#include "server/base/log.h"
#include "server/base/metrics.h"
#include "server/documents/rules.h"
#include "server/documents/store/sqlite_store.h"
#include "server/push/push.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace lunvik::server {
namespace {

using core::wire::Failure;

struct CommitJob {
    std::shared_ptr<Sink> sink;
    core::wire::SessionUser writer;
    std::int64_t requestId;
    core::wire::Commit commit;
    std::chrono::steady_clock::time_point taken; // for lunvik_commit_seconds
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
    std::optional<Failure> notify;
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
// Another instance's commit, from the bus.
struct RemoteJob {
    CommitNotice notice;
};
// A job taken out of turn (a remote commit applied early).
struct DoneJob {};
using Job = std::variant<CommitJob, ListenJob, UnlistenJob, LoadOlderJob, DropJob, ReadJob, RemoteJob, DoneJob>;

// Documents a window adds at a time, the first included: a screen or two of chat messages.
constexpr std::size_t kWindowPage = 100;
// A limited query under an e-mail range holds every match up to this many; past it, a page at a time.
constexpr std::size_t kRangeHeldWhole = 2000;

std::shared_ptr<const std::string> frame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

std::shared_ptr<const std::string> failureReply(std::int64_t id, Failure failure) {
    return frame(core::codec::encodeReply({id, std::move(failure)}));
}

std::shared_ptr<const std::string> emptyReply(std::int64_t id) {
    return frame(core::codec::encodeReply({id, core::wire::ResultBody(core::wire::EmptyResult{})}));
}

core::Timestamp now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return core::Timestamp{ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
}

core::Timestamp nextAfter(core::Timestamp t) {
    if (++t.nanos == 1'000'000'000) {
        t.nanos = 0;
        ++t.seconds;
    }
    return t;
}

std::string stringField(const core::Map* document, std::string_view field) {
    const core::Value* v = document ? document->find(field) : nullptr;
    const std::string* s = v ? v->asString() : nullptr;
    return s ? *s : std::string();
}

constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kBatchIdRetentionSeconds = 7 * 24 * kSecondsPerHour;
// Old batch ids are pruned at most this often, inside a commit group.
constexpr std::int64_t kPruneEverySeconds = kSecondsPerHour;

} // namespace

struct Engine::Impl {
    using TargetKey = std::pair<const Sink*, std::int64_t>;
    struct SharedView {
        explicit SharedView(core::Query q) : view(std::move(q)) {}
        std::string key;
        core::View view;
        // By connection and target: a connection that goes takes its listeners out one by one, and
        // a scan of the vector for each made that quadratic in the listeners of one view.
        std::map<TargetKey, std::shared_ptr<Sink>> listeners;
    };
    struct Outcome {
        std::optional<Failure> failure;
        core::wire::CommitResult result;
        std::vector<std::pair<core::Path, core::MapPtr>> updates; // empty for a resent batch
        std::vector<std::string> texts; // as stored, one per update ("" for a delete)
        std::vector<FriendRequest> friendRequests;
        bool resent = false; // the batch was applied before: `result` is that commit's
        bool renumber = true; // `result.seq` is one of this group's numbers (see Store::commitGroup)
    };
    // A commit waiting for those before it, and what follows once the views have it.
    struct Pending {
        CommitNotice notice;
        std::vector<std::function<void()>> then;
    };
    // A group in the log, waiting for the sync that makes it durable before anyone hears of it.
    struct WrittenGroup {
        std::vector<CommitJob> jobs;
        std::vector<Outcome> outcomes;
        std::uint64_t ticket = 0;
    };
    // A group whose commit went out, its answer not yet read.
    struct OutGroup {
        std::vector<CommitJob> jobs;
        std::vector<Outcome> outcomes;
    };
    struct SyncResult {
        std::uint64_t ticket; // every group up to this one
        bool ok;
    };

    explicit Impl(EngineOptions o)
        : options(std::move(o)),
          store(options.store ? std::move(options.store)
                              : std::make_unique<SqliteStore>(options.databaseFile)) {
        store->limitUsage(static_cast<std::int64_t>(options.maxAccountBytes));
        seq = store->lastSeq();
        appliedSeq = seq;
        lastTime = now();
        bus = std::move(options.bus);
        syncThread = std::thread([this] { syncLoop(); });
        thread = std::thread([this] { run(); });
        if (bus) {
            bus->start([this](CommitNotice notice) { push(RemoteJob{std::move(notice)}); });
        }
    }

    ~Impl() {
        bus.reset(); // nothing more arrives from it
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
        {
            std::lock_guard lock(syncMutex);
            syncStopping = true;
        }
        syncWake.notify_one();
        syncThread.join();
    }

    void push(Job job) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(job));
        }
        wake.notify_one();
    }

    void run() {
        std::vector<Job> jobs;
        std::vector<SyncResult> synced;
        for (;;) {
            if (out) {
                // Its answer is all there is to wait for.
                std::unique_lock lock(mutex);
                if (queue.empty() && syncResults.empty()) {
                    lock.unlock();
                    settleAll();
                    continue;
                }
            }
            {
                std::unique_lock lock(mutex);
                const auto ready = [this] { return stopping || !queue.empty() || !syncResults.empty(); };
                if (bus) {
                    // Woken now and then to look for commits the bus did not bring.
                    wake.wait_for(lock, std::max(options.busGapWait / 4, std::chrono::milliseconds(10)), ready);
                } else {
                    wake.wait(lock, ready);
                }
                if (queue.empty() && syncResults.empty()) {
                    if (stopping) {
                        break;
                    }
                    lock.unlock();
                    watchForGaps();
                    continue;
                }
                jobs.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
                queue.clear();
                synced.swap(syncResults);
            }
            finishSynced(synced);
            synced.clear();
            if (bus) {
                // Other instances' commits, and this one's coming back, are views' business only:
                // taken first, so that they do not cut the commits between them into small groups.
                for (Job& job : jobs) {
                    if (auto* remote = std::get_if<RemoteJob>(&job)) {
                        deliver(std::move(remote->notice), {});
                        job = DoneJob{};
                    }
                }
                std::erase_if(jobs, [](const Job& job) { return std::holds_alternative<DoneJob>(job); });
            }
            std::size_t i = 0;
            while (i < jobs.size()) {
                if (std::holds_alternative<CommitJob>(jobs[i])) {
                    std::size_t end = i;
                    while (end < jobs.size() && end - i < options.maxGroupBatches &&
                           std::holds_alternative<CommitJob>(jobs[end])) {
                        ++end;
                    }
                    commitGroup(jobs, i, end);
                    i = end;
                    // Groups synced meanwhile are answered now, not after the rest of the queue.
                    takeSynced(synced);
                    finishSynced(synced);
                    synced.clear();
                    continue;
                }
                // Listens and reads see only what is durable, and a new view does not get a written
                // group's changes twice.
                if (std::holds_alternative<ListenJob>(jobs[i]) || std::holds_alternative<ReadJob>(jobs[i]) ||
                    std::holds_alternative<LoadOlderJob>(jobs[i])) {
                    drainWritten();
                    if (bus) {
                        catchUp(jobs, i + 1);
                    }
                }
                std::visit(
                    [this](auto& job) {
                        using T = std::decay_t<decltype(job)>;
                        // One job's failure is that job's: the thread and the other jobs go on.
                        try {
                            if constexpr (std::is_same_v<T, ListenJob>) {
                                handleListen(job);
                            } else if constexpr (std::is_same_v<T, UnlistenJob>) {
                                handleUnlisten(job);
                            } else if constexpr (std::is_same_v<T, LoadOlderJob>) {
                                handleLoadOlder(job);
                            } else if constexpr (std::is_same_v<T, DropJob>) {
                                handleDrop(job);
                            } else if constexpr (std::is_same_v<T, ReadJob>) {
                                handleRead(job);
                            }
                        } catch (const std::exception& e) {
                            log::error(std::string("engine: a job failed: ") + e.what());
                            if constexpr (std::is_same_v<T, ListenJob> || std::is_same_v<T, UnlistenJob> ||
                                          std::is_same_v<T, LoadOlderJob>) {
                                job.sink->send(failureReply(
                                    job.requestId,
                                    {"internal", "The server could not handle the request.", {}}));
                            }
                        }
                    },
                    jobs[i]);
                ++i;
            }
            jobs.clear();
            if (bus) {
                watchForGaps();
            }
        }
        drainWritten();
        running = false;
    }

    // ---- durability: the log is synced on a thread of its own while the next group is written ----

    void syncLoop() {
        std::unique_lock lock(syncMutex);
        std::uint64_t done = 0;
        for (;;) {
            syncWake.wait(lock, [&] { return syncStopping || syncAsked > done; });
            if (syncAsked <= done) {
                return;
            }
            const std::uint64_t target = syncAsked;
            lock.unlock();
            bool ok = true;
            try {
                store->syncLog();
            } catch (const std::exception& e) {
                metrics().storeErrors.add();
                log::error(std::string("commit failed: ") + e.what());
                ok = false;
            }
            lock.lock();
            done = target;
            {
                std::lock_guard results(mutex);
                syncResults.push_back({target, ok});
            }
            wake.notify_one();
        }
    }

    void takeSynced(std::vector<SyncResult>& out) {
        std::lock_guard lock(mutex);
        out.swap(syncResults);
    }

    void askSync(std::uint64_t ticket) {
        {
            std::lock_guard lock(syncMutex);
            syncAsked = ticket;
        }
        syncWake.notify_one();
    }

    void finishSynced(const std::vector<SyncResult>& results) {
        for (const SyncResult& r : results) {
            if (!r.ok && !store->syncFailureIsFatal()) {
                // The store may have the groups or not: they are answered as failed, and the views
                // learn which from the store (watchForGaps) rather than from this instance.
                log::error("the store could not say that the commits are durable: they are answered as failed");
                while (!written.empty() && written.front().ticket <= r.ticket) {
                    finishGroup(written.front(), false, true);
                    written.pop_front();
                }
                continue;
            }
            if (!r.ok && !logBroken) {
                // What the kernel failed to write may be gone with no later sync saying so: nothing
                // after it can be promised either. The server stays up, unhealthy, to be restarted.
                logBroken = true;
                storageCommits = false;
                log::error("the write-ahead log could not be synced: commits are refused until a restart");
            }
            while (!written.empty() && written.front().ticket <= r.ticket) {
                finishGroup(written.front(), r.ok && !logBroken);
                written.pop_front();
            }
        }
    }

    // Waits until every written group is durable (or failed) and answered.
    void drainWritten() {
        settleAll();
        while (!written.empty()) {
            std::vector<SyncResult> results;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !syncResults.empty(); });
                results.swap(syncResults);
            }
            finishSynced(results);
        }
    }

    // ---- documents as seen inside the open group transaction ----

    // A document as this group sees it: data nullptr means it does not exist.
    struct Cached {
        core::MapPtr data;
        std::string owner;
        std::uint64_t bytes = 0;
    };

    const Cached& cached(const core::Path& path) {
        if (auto it = groupCache.find(path.str()); it != groupCache.end()) {
            return it->second;
        }
        Cached c;
        if (auto stored = store->get(path)) {
            c = {std::move(stored->data), std::move(stored->owner), stored->bytes};
        }
        return groupCache.emplace(path.str(), std::move(c)).first->second;
    }

    core::MapPtr read(const core::Path& path) { return cached(path).data; }

    void remember(const core::Path& path, Cached state) {
        auto it = groupCache.find(path.str());
        if (it == groupCache.end()) {
            batchUndo.emplace_back(path.str(), std::nullopt);
            groupCache.emplace(path.str(), std::move(state));
        } else {
            batchUndo.emplace_back(path.str(), it->second);
            it->second = std::move(state);
        }
    }

    void undoBatch() {
        for (auto it = batchUndo.rbegin(); it != batchUndo.rend(); ++it) {
            if (it->second) {
                groupCache[it->first] = *it->second;
            } else {
                groupCache.erase(it->first);
            }
        }
        batchUndo.clear();
    }

    // Stored bytes of an account's documents, as of the batches applied so far.
    std::int64_t usageOf(const std::string& uid) {
        if (auto it = usageCache.find(uid); it != usageCache.end()) {
            return it->second;
        }
        return usageCache.emplace(uid, store->usage(uid)).first->second;
    }

    // One document of a batch: as the batch found it, and as its last write left it.
    struct Touched {
        core::Path path;
        core::MapPtr before;
        std::string owner; // the account it belongs to: its writer's when the batch creates it
        std::uint64_t bytesBefore = 0;
        bool existed = false;
        core::MapPtr after;
        std::string json; // of `after`
    };

    Outcome applyBatch(const CommitJob& job) {
        Outcome out;
        if (auto previous = store->findBatch(job.writer.uid, job.commit.batchId)) {
            out.result = {previous->seq, previous->time};
            out.resent = true;
            out.renumber = previous->inGroup;
            return out;
        }
        if (job.commit.writes.size() > options.maxWritesPerBatch) {
            out.failure =
                Failure{"resource-exhausted",
                        "A batch holds at most " + std::to_string(options.maxWritesPerBatch) + " writes.",
                        std::nullopt};
            return out;
        }
        std::uint64_t batchSeq = seq + 1;
        core::Timestamp time = now();
        if (time <= lastTime) {
            time = nextAfter(lastTime);
        }
        core::Value serverTime(time);
        DocumentLookup lookup = [this](const core::Path& p) { return read(p).get(); };

        store->beginBatch();
        batchUndo.clear();
        std::vector<Touched> touched;
        std::unordered_map<std::string, std::size_t> touchedAt;
        std::unordered_map<std::string, std::int64_t> usageDelta;
        try {
            std::size_t batchBytes = 0;
            for (const core::Write& write : job.commit.writes) {
                const Cached& current = cached(write.path);
                core::MapPtr before = current.data;
                auto [slot, fresh] = touchedAt.try_emplace(write.path.str(), touched.size());
                if (fresh) {
                    // A new document belongs to its writer: settled once, at its first write.
                    touched.push_back({write.path,
                                       before,
                                       before ? current.owner : job.writer.uid,
                                       current.bytes,
                                       before != nullptr,
                                       {},
                                       {}});
                }
                std::optional<core::Map> beforeCopy;
                if (before) {
                    beforeCopy = *before;
                }
                std::optional<core::Map> after = core::applyWrite(beforeCopy, write, serverTime);
                core::MapPtr afterPtr =
                    after ? std::make_shared<const core::Map>(std::move(*after)) : nullptr;
                Decision decision = checkWrite(job.writer, write, before.get(), afterPtr.get(), lookup);
                if (!decision.allowed) {
                    core::fail("permission-denied", decision.reason.empty()
                                                        ? "Missing or insufficient permissions."
                                                        : decision.reason);
                }
                Touched& t = touched[slot->second];
                t.json.clear();
                if (afterPtr) {
                    t.json = core::codec::serializeMap(*afterPtr);
                    if (t.json.size() > core::kMaxDocumentBytes) {
                        core::fail("resource-exhausted", "document " + write.path.str() + " is larger than " +
                                                             std::to_string(core::kMaxDocumentBytes >> 20) +
                                                             " MiB");
                    }
                    // Each write copies and transforms its document: the bound is on that work, so
                    // that many writes to one large document cannot stall everyone else.
                    batchBytes += t.json.size();
                    if (batchBytes > options.maxBatchBytes) {
                        core::fail("resource-exhausted", "A batch writes at most " +
                                                             std::to_string(options.maxBatchBytes) +
                                                             " bytes of documents.");
                    }
                }
                t.after = afterPtr;
                // The owner and size are settled below, once per document.
                remember(write.path, Cached{afterPtr, t.owner, static_cast<std::uint64_t>(t.json.size())});
            }
            // One stored version and one change per document, however many writes it took.
            for (Touched& t : touched) {
                const std::string& owner = t.owner;
                if (t.after) {
                    store->put(t.path, *t.after, t.json, batchSeq, owner, t.before.get());
                } else if (t.existed) {
                    store->erase(t.path, t.before.get());
                }
                if (!owner.empty()) {
                    const auto bytesAfter = static_cast<std::int64_t>(t.after ? t.json.size() : 0);
                    usageDelta[owner] +=
                        bytesAfter - static_cast<std::int64_t>(t.existed ? t.bytesBefore : 0);
                }
                noteFriendRequests(job.writer, t.path, t.before.get(), t.after.get(), out.friendRequests);
                if (t.existed || t.after) {
                    out.updates.emplace_back(t.path, t.after);
                    out.texts.push_back(std::move(t.json));
                }
            }
            // Only what the writer adds to their own documents counts against them: others' small
            // steps on them (a read receipt) never refuse the owner's next message.
            if (options.maxAccountBytes != 0) {
                if (auto it = usageDelta.find(job.writer.uid);
                    it != usageDelta.end() && it->second > 0 &&
                    usageOf(job.writer.uid) + it->second >
                        static_cast<std::int64_t>(options.maxAccountBytes)) {
                    core::fail("resource-exhausted", "The account's documents would pass their " +
                                                         std::to_string(options.maxAccountBytes) + " bytes.");
                }
            }
            for (const auto& [uid, delta] : usageDelta) {
                if (delta != 0) {
                    (void)usageOf(uid); // as it was before this batch
                    // What the check above admitted the writer's own growth on.
                    const bool limited = uid == job.writer.uid && delta > 0 && options.maxAccountBytes != 0;
                    store->addUsage(uid, delta, limited);
                }
            }
            store->recordBatch(job.writer.uid, job.commit.batchId, {batchSeq, time});
            store->releaseBatch();
        } catch (const core::Error& e) {
            if (e.code() == "aborted") {
                throw; // the whole group's, to be tried again
            }
            // On a full disk or an I/O error SQLite may roll the whole transaction back itself: the
            // savepoint is gone, and the group fails with this batch's cause rather than with that.
            try {
                store->rollbackBatch();
            } catch (const core::Error&) {
                throw e;
            }
            if (e.code() == "unavailable") {
                metrics().storeErrors.add();
            }
            undoBatch();
            out.updates.clear();
            out.texts.clear();
            out.friendRequests.clear();
            out.failure = Failure{e.code(), e.what(), std::nullopt};
            return out;
        }
        batchUndo.clear();
        for (const auto& [uid, delta] : usageDelta) {
            if (delta != 0) {
                usageCache[uid] += delta;
            }
        }
        seq = batchSeq;
        lastTime = time;
        out.result = {batchSeq, time};
        return out;
    }

    // A friend request: the writer added themselves to another person's `pending`. Only that counts,
    // so that nobody can make a notice name somebody else as the one who asked.
    void noteFriendRequests(const core::wire::SessionUser& writer, const core::Path& path,
                            const core::Map* before, const core::Map* after,
                            std::vector<FriendRequest>& out) {
        if (!options.onFriendRequest || !after || path.parent().str() != "users" ||
            path.last() == writer.uid) {
            return;
        }
        const std::vector<std::string> had = stringArray(before, "pending");
        const std::vector<std::string> has = stringArray(after, "pending");
        if (std::find(had.begin(), had.end(), writer.uid) != had.end() ||
            std::find(has.begin(), has.end(), writer.uid) == has.end()) {
            return;
        }
        const core::MapPtr requester = read(core::Path::parse("users/" + writer.uid));
        std::string name = stringField(requester.get(), "displayName");
        if (name.empty()) {
            name = stringField(requester.get(), "email");
        }
        if (name.empty()) {
            name = writer.displayName.value_or(writer.email.value_or(writer.uid));
        }
        out.push_back({std::string(path.last()), writer.uid, std::move(name)});
    }

    void commitGroup(std::vector<Job>& jobs, std::size_t begin, std::size_t end) {
        std::vector<CommitJob> group;
        group.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            group.push_back(std::move(std::get<CommitJob>(jobs[i])));
        }
        commitJobs(std::move(group), store->sendsGroups());
    }

    // `send`: the group's commit goes out and is answered by settleOut(), while the next group is
    // read and applied.
    void commitJobs(std::vector<CommitJob> group, bool send) {
        std::vector<Outcome> outcomes;
        outcomes.reserve(group.size());
        std::uint64_t seqBefore = seq;
        core::Timestamp timeBefore = lastTime;
        bool inLog = false;
        if (logBroken) {
            refuse(group);
            return;
        }
        // A group that lost a race with another writer of the same storage is tried again, a few
        // times: each try sees what the winner committed.
        constexpr int kTries = 4;
        for (int attempt = 1; attempt <= kTries && !inLog; ++attempt) {
            // Other writers of the same storage may have changed what an account holds.
            usageCache.clear();
            groupCache.clear();
            outcomes.clear();
            seq = seqBefore;
            lastTime = timeBefore;
            try {
                // Another writer of the same storage may have committed since this one's last group.
                const std::uint64_t numberedFrom = seq = store->beginGroup();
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
                    store->prefetch(paths, batchIds, writers);
                }
                for (CommitJob& job : group) {
                    outcomes.push_back(applyBatch(job));
                }
                if (seq != numberedFrom) {
                    store->setLastSeq(seq);
                }
                maybePrune();
                if (send) {
                    if (std::optional<OutGroup> lost = settleOut()) {
                        // The group before lost a race: it goes again first, and this one after it,
                        // on what it then finds.
                        store->rollbackGroup();
                        commitJobs(std::move(lost->jobs), false);
                        seqBefore = seq;
                        timeBefore = lastTime;
                        --attempt;
                        continue;
                    }
                    store->sendGroup();
                    out = OutGroup{std::move(group), std::move(outcomes)};
                    groupCache.clear();
                    return;
                }
                const std::uint64_t moved = store->commitGroup();
                renumber(outcomes, moved);
                seq += moved;
                inLog = true;
            } catch (const std::exception& e) {
                const auto* error = dynamic_cast<const core::Error*>(&e);
                const bool lost = error != nullptr && error->code() == "aborted";
                if (!lost || attempt == kTries) {
                    metrics().storeErrors.add();
                    log::error(std::string("commit failed: ") + e.what());
                }
                try {
                    store->rollbackGroup();
                } catch (const std::exception& inner) {
                    log::error(std::string("rollback failed: ") + inner.what());
                }
                if (!lost) {
                    break;
                }
            }
        }
        groupCache.clear();
        if (!inLog) {
            usageCache.clear();
        }
        if (!logBroken) {
            storageCommits = inLog;
        }
        if (!inLog) {
            seq = seqBefore;
            lastTime = timeBefore;
            refuse(group);
            return;
        }
        toSync(std::move(group), std::move(outcomes));
    }

    // Where the store placed the group's commits (Store::commitGroup).
    static void renumber(std::vector<Outcome>& outcomes, std::uint64_t moved) {
        for (Outcome& outcome : outcomes) {
            if (!outcome.failure && outcome.renumber) {
                outcome.result.seq += moved;
            }
        }
    }

    // In the log: answered once a sync says it is durable.
    void toSync(std::vector<CommitJob> jobs, std::vector<Outcome> outcomes) {
        WrittenGroup group;
        group.ticket = ++lastTicket;
        group.jobs = std::move(jobs);
        group.outcomes = std::move(outcomes);
        written.push_back(std::move(group));
        askSync(lastTicket);
    }

    // The answer to the group out: written, to be answered once durable; refused; or, when it lost
    // a race, given back to be tried again (before anything that came after it).
    std::optional<OutGroup> settleOut() {
        if (!out) {
            return std::nullopt;
        }
        OutGroup group = std::move(*out);
        out.reset();
        std::uint64_t moved = 0;
        try {
            moved = store->awaitGroup();
        } catch (const std::exception& e) {
            const auto* error = dynamic_cast<const core::Error*>(&e);
            if (error != nullptr && error->code() == "aborted") {
                return group;
            }
            metrics().storeErrors.add();
            log::error(std::string("commit failed: ") + e.what());
            if (!logBroken) {
                storageCommits = false;
            }
            refuse(group.jobs);
            return std::nullopt;
        }
        if (!logBroken) {
            storageCommits = true;
        }
        renumber(group.outcomes, moved);
        toSync(std::move(group.jobs), std::move(group.outcomes));
        return std::nullopt;
    }

    // No group out: before anything that reads outside a group.
    void settleAll() {
        while (std::optional<OutGroup> lost = settleOut()) {
            commitJobs(std::move(lost->jobs), false);
        }
    }

    static Failure storageFailed() { return {"unavailable", "The storage could not save the commit.", {}}; }

    static void refuse(std::vector<CommitJob>& jobs) {
        for (CommitJob& job : jobs) {
            job.sink->send(failureReply(job.requestId, storageFailed()));
            metrics().commitAnswered(metric::CommitResult::Failed, job.taken);
        }
    }

    void finishGroup(WrittenGroup& group, bool durable, bool mayBeStored = false) {
        for (std::size_t i = 0; i < group.jobs.size(); ++i) {
            CommitJob& job = group.jobs[i];
            Outcome& outcome = group.outcomes[i];
            if (!durable) {
                job.sink->send(failureReply(job.requestId, storageFailed()));
                metrics().commitAnswered(metric::CommitResult::Failed, job.taken);
                if (!outcome.failure && !outcome.resent && !mayBeStored) {
                    // Nobody hears of it: what comes after must not wait for it.
                    appliedSeq = std::max(appliedSeq, outcome.result.seq);
                }
                continue;
            }
            if (outcome.failure) {
                // The store's failures are the server's; the rest were the request's.
                const bool ours =
                    outcome.failure->code == "unavailable" || outcome.failure->code == "internal";
                metrics().commitAnswered(ours ? metric::CommitResult::Failed : metric::CommitResult::Refused,
                                         job.taken);
                job.sink->send(failureReply(job.requestId, std::move(*outcome.failure)));
                continue;
            }
            auto reply = [this, sink = job.sink, id = job.requestId, result = outcome.result,
                          requests = std::move(outcome.friendRequests), taken = job.taken] {
                sink->send(frame(core::codec::encodeReply({id, core::wire::ResultBody(result)})));
                metrics().commitAnswered(metric::CommitResult::Ok, taken);
                for (const FriendRequest& request : requests) {
                    options.onFriendRequest(request);
                }
            };
            if (outcome.resent) {
                // Answered once its views have it, as the first time.
                if (auto it = pending.find(outcome.result.seq); it != pending.end()) {
                    it->second.then.emplace_back(std::move(reply));
                } else {
                    reply();
                }
                continue;
            }
            CommitNotice notice{outcome.result.seq, std::move(outcome.updates), std::move(outcome.texts)};
            if (bus) {
                bus->publish(notice);
            }
            if (pending.empty() && notice.seq == appliedSeq + 1) {
                // The common case, and always in one process: next in line, nothing to wait for.
                publish(notice.updates, notice.texts, notice.seq);
                appliedSeq = notice.seq;
                reply();
                continue;
            }
            deliver(std::move(notice), std::move(reply));
        }
        if (bus) {
            bus->flush(); // the group's notices, together
        }
        drainPending();
    }

    // ---- the commit sequence: every commit reaches the views once, in order ----

    void deliver(CommitNotice notice, std::function<void()> then) {
        if (notice.seq <= appliedSeq) {
            if (then) {
                then(); // had already, or read again from the store since
            }
            return;
        }
        auto [it, fresh] = pending.try_emplace(notice.seq);
        if (fresh) {
            it->second.notice = std::move(notice);
        }
        if (then) {
            it->second.then.push_back(std::move(then));
        }
        drainPending();
    }

    void drainPending() {
        while (!pending.empty() && pending.begin()->first <= appliedSeq + 1) {
            auto node = pending.extract(pending.begin());
            Pending& next = node.mapped();
            if (node.key() == appliedSeq + 1) {
                publish(next.notice.updates, next.notice.texts, next.notice.seq);
                appliedSeq = next.notice.seq;
            }
            for (auto& then : next.then) {
                then();
            }
        }
        if (pending.empty()) {
            gapSince.reset();
        }
    }

    // Whatever any instance acknowledged before a listen or read came is in what it reads: the
    // commits the store has and the views do not yet are awaited from the bus (taken out of turn
    // from the jobs after `from` and the queue), and read from the store should they not come.
    void catchUp(std::vector<Job>& jobs, std::size_t from) {
        std::uint64_t target = 0;
        try {
            target = store->lastSeq();
        } catch (const std::exception& e) {
            metrics().storeErrors.add();
            log::error(std::string("the store cannot be reached: ") + e.what());
            return; // the read itself fails and says so
        }
        const auto deadline = std::chrono::steady_clock::now() + options.busGapWait;
        for (std::size_t j = from; j < jobs.size() && appliedSeq < target; ++j) {
            if (auto* remote = std::get_if<RemoteJob>(&jobs[j])) {
                deliver(std::move(remote->notice), {});
                jobs[j] = DoneJob{};
            }
        }
        while (appliedSeq < target) {
            std::vector<CommitNotice> arrived;
            {
                std::unique_lock lock(mutex);
                const auto remote = [this] {
                    return std::any_of(queue.begin(), queue.end(),
                                       [](const Job& job) { return std::holds_alternative<RemoteJob>(job); });
                };
                if (!wake.wait_until(lock, deadline, remote)) {
                    break;
                }
                for (Job& job : queue) {
                    if (auto* r = std::get_if<RemoteJob>(&job)) {
                        arrived.push_back(std::move(r->notice));
                        job = DoneJob{};
                    }
                }
            }
            for (CommitNotice& notice : arrived) {
                deliver(std::move(notice), {});
            }
        }
        if (appliedSeq < target) {
            try {
                readViewsAgain();
            } catch (const std::exception& e) {
                metrics().storeErrors.add();
                log::error(std::string("views could not be read again: ") + e.what());
            }
        }
    }

    // A commit that the bus lost stays missing: after a while the views are read again from the
    // store, which has every commit. The store is asked too, for a loss with nothing after it.
    void watchForGaps() {
        if (!written.empty() || out) {
            return; // this instance's own commits, on their way
        }
        const auto at = std::chrono::steady_clock::now();
        bool behind = !pending.empty();
        if (!behind) {
            if (!gapSince && at - lastPoll < options.busGapWait) {
                return;
            }
            lastPoll = at;
            try {
                behind = store->lastSeq() > appliedSeq;
                storeReachable = true;
                if (!logBroken) {
                    storageCommits = true;
                }
            } catch (const std::exception& e) {
                metrics().storeErrors.add();
                if (storeReachable.exchange(false)) {
                    log::error(std::string("the store cannot be reached: ") + e.what());
                }
                return;
            }
        }
        if (!behind) {
            gapSince.reset();
            return;
        }
        if (!gapSince) {
            gapSince = at;
            return;
        }
        if (at - *gapSince >= options.busGapWait) {
            try {
                readViewsAgain();
            } catch (const std::exception& e) {
                metrics().storeErrors.add();
                log::error(std::string("views could not be read again: ") + e.what());
            }
            gapSince.reset();
        }
    }

    void readViewsAgain() {
        const std::uint64_t upTo = store->lastSeq();
        const std::uint64_t had = appliedSeq;
        metrics().busGaps.add();
        for (auto& [key, view] : views) {
            refresh(*view, upTo);
        }
        appliedSeq = std::max(appliedSeq, upTo);
        log::warn("commits " + std::to_string(had + 1) + " to " + std::to_string(upTo) +
                  " did not come on the bus: the live queries were read again from the store");
        drainPending();
    }

    // Brings a view to the store as of commit `upTo`: its documents read again, and each it holds
    // that the read did not reach looked up, so that what changed or went is found.
    void refresh(SharedView& shared, std::uint64_t upTo) {
        core::View& view = shared.view;
        const core::Query& query = view.query();
        std::vector<core::Document> fresh;
        if (query.limit ? pageable(query) : view.boundary().has_value()) {
            const std::size_t count =
                query.limit ? *query.limit + view.prefixSlack() : std::max(view.size(), kWindowPage);
            fresh = readPage(query, std::nullopt, count, upTo).documents;
        } else {
            auto candidates = store->rangeCandidates(query);
            fresh = candidates ? std::move(*candidates) : store->collection(query.collection);
            std::erase_if(fresh, [&](const core::Document& d) { return d.seq > upTo; });
        }
        std::unordered_set<std::string> read;
        std::vector<core::DocumentUpdate> updates;
        for (core::Document& d : fresh) {
            read.insert(d.id);
            updates.push_back({std::move(d.id), std::move(d.data), d.seq});
        }
        for (const core::Document& held : view.results()) {
            if (read.contains(held.id)) {
                continue;
            }
            auto stored = store->get(core::Path::parse(query.collection.str() + "/" + held.id));
            if (!stored) {
                updates.push_back({held.id, nullptr, upTo});
            } else if (stored->seq <= upTo && stored->seq != held.seq) {
                updates.push_back({held.id, std::move(stored->data), stored->seq});
            }
        }
        std::vector<core::Change> changes;
        view.apply(updates, changes);
        fillPrefix(view, upTo, changes);
        if (changes.empty()) {
            return;
        }
        const auto body = frame(core::codec::encodeChangesBody(upTo, changes));
        metrics().deliveries.add(shared.listeners.size());
        for (const auto& [key, sink] : shared.listeners) {
            sink->sendChanges(key.second, body);
        }
    }

    void maybePrune() {
        auto t = now();
        if (t.seconds - lastPrune < kPruneEverySeconds) {
            return;
        }
        lastPrune = t.seconds;
        store->pruneBatches(t.seconds - kBatchIdRetentionSeconds);
    }

    // ---- live queries ----

    void publish(const std::vector<std::pair<core::Path, core::MapPtr>>& updates,
                 const std::vector<std::string>& texts, std::uint64_t commitSeq) {
        // Group the commit's documents by collection; only views on those collections are evaluated.
        std::map<std::string, std::vector<core::DocumentUpdate>> byCollection;
        core::codec::WrittenMaps written;
        for (std::size_t i = 0; i < updates.size(); ++i) {
            const auto& [path, data] = updates[i];
            byCollection[path.parent().str()].push_back({path.last(), data, commitSeq});
            if (data && i < texts.size()) {
                written.emplace(data.get(), texts[i]);
            }
        }
        std::vector<core::Change> changes;
        for (auto& [collection, docs] : byCollection) {
            auto it = viewsByCollection.find(collection);
            if (it == viewsByCollection.end()) {
                continue;
            }
            for (SharedView* view : it->second) {
                changes.clear();
                view->view.apply(docs, changes);
                fillPrefix(view->view, commitSeq, changes);
                if (changes.empty()) {
                    continue;
                }
                const auto body = frame(core::codec::encodeChangesBody(commitSeq, changes, &written));
                metrics().deliveries.add(view->listeners.size());
                for (const auto& [key, sink] : view->listeners) {
                    sink->sendChanges(key.second, body);
                }
            }
        }
    }

    // ---- limited views read through an index: they hold their result and a little more ----

    struct Page {
        std::vector<core::Document> documents;
        std::optional<core::View::Position> end; // nullopt: the read reached the collection's end
    };

    // Whether a query can be read in its own order, a page at a time.
    static bool readableInOrder(const core::Query& query) {
        if (Store::rangeApplies(query)) {
            return false;
        }
        return !query.orderBy || Store::ordered(query.collection, query.orderBy->field);
    }
    // A limited query reads in its own order, a page at a time: always when an index serves that
    // order alone, and also under an e-mail range too wide to hold whole (its matches are then
    // dense enough in id order that a page finds its share).
    bool pageable(const core::Query& query) {
        if (!query.limit) {
            return false;
        }
        if (readableInOrder(query)) {
            return true;
        }
        return !query.orderBy && Store::rangeApplies(query) && store->rangeExceeds(query, kRangeHeldWhole);
    }

    // Windows of one query that end at the same place share a view; one that reaches the start of
    // the order is the whole result, and shares the plain listen's view.
    static std::string windowKey(const std::string& queryKey,
                                 const std::optional<core::View::Position>& end) {
        if (!end) {
            return queryKey;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string key = queryKey + "\n#window ";
        for (const char c : core::indexKey(end->key)) {
            key += kHex[static_cast<unsigned char>(c) >> 4];
            key += kHex[static_cast<unsigned char>(c) & 0xf];
        }
        return key + " " + end->id;
    }

    SharedView& viewFor(const std::string& key, const core::Query& query,
                        const std::function<void(core::View&)>& fill) {
        if (auto it = views.find(key); it != views.end()) {
            return *it->second;
        }
        auto created = std::make_unique<SharedView>(query);
        created->key = key;
        fill(created->view);
        SharedView& view = *created;
        viewsByCollection[query.collection.str()].insert(&view);
        views.emplace(key, std::move(created));
        return view;
    }

    // Up to `count` stored documents after `after` in the query's order, leaving out what a commit
    // after `publishedSeq` wrote (its change comes when it is published; until then nobody may
    // see it). The page still ends at the last document read.
    Page readPage(const core::Query& query, const std::optional<core::View::Position>& after,
                  std::size_t count, std::uint64_t publishedSeq) {
        std::vector<core::Document> read;
        if (!query.orderBy) {
            read = store->idPage(query.collection,
                                after ? std::optional<std::string>(after->id) : std::nullopt, count);
        } else {
            std::optional<Store::Cursor> cursor;
            if (after) {
                cursor = Store::Cursor{core::indexKey(after->key), after->id};
            }
            read = store->orderedPage(query.collection, query.orderBy->field, query.orderBy->descending,
                                     cursor, count);
        }
        Page page;
        if (read.size() == count) {
            const core::Document& last = read.back();
            page.end = core::View::Position{core::sortKey(query, *last.data), last.id};
        }
        std::erase_if(read, [&](const core::Document& d) { return d.seq > publishedSeq; });
        page.documents = std::move(read);
        return page;
    }

    void fillPrefix(core::View& view, std::uint64_t publishedSeq, std::vector<core::Change>& out) {
        const std::size_t pageSize = *view.query().limit + view.prefixSlack();
        while (view.wantsMore()) {
            Page page = readPage(view.query(), view.boundary(), pageSize, publishedSeq);
            view.extend(std::move(page.documents), std::move(page.end), out);
        }
    }

    // In parts, so that the client reads the first while the next are encoded.
    void sendSnapshot(Sink& sink, std::int64_t target, const core::View& view) {
        sink.sendSnapshot(std::make_shared<SnapshotStream>(target, appliedSeq, view.results()));
    }

    void handleListen(ListenJob& job) {
        auto key = std::make_pair(static_cast<const Sink*>(job.sink.get()), job.listen.target);
        if (targets.contains(key)) {
            job.sink->send(failureReply(
                job.requestId, {"invalid-argument",
                                "target " + std::to_string(job.listen.target) + " is already listening",
                                {}}));
            return;
        }
        if (auto it = listenCounts.find(key.first);
            it != listenCounts.end() && it->second >= options.maxListensPerConnection) {
            job.sink->send(failureReply(job.requestId, {"resource-exhausted",
                                                        "A connection may listen to at most " +
                                                            std::to_string(options.maxListensPerConnection) +
                                                            " queries at once.",
                                                        {}}));
            return;
        }
        try {
            std::vector<core::MapPtr> keepAlive;
            DocumentLookup lookup = [this, &keepAlive](const core::Path& p) {
                auto stored = store->get(p);
                keepAlive.push_back(stored ? stored->data : nullptr);
                return keepAlive.back().get();
            };
            Decision decision = checkQuery(job.reader, job.listen.query, lookup);
            if (!decision.allowed) {
                job.sink->send(failureReply(
                    job.requestId,
                    {"permission-denied",
                     decision.reason.empty() ? "Missing or insufficient permissions." : decision.reason,
                     {}}));
                return;
            }
            std::string viewKey = job.listen.query.canonicalKey();
            if (job.listen.window && !job.listen.query.limit && readableInOrder(job.listen.query)) {
                listenWindowed(job, key, viewKey);
                return;
            }
            SharedView* view;
            if (auto it = views.find(viewKey); it != views.end()) {
                view = it->second.get();
            } else {
                auto created = std::make_unique<SharedView>(job.listen.query);
                created->key = viewKey;
                if (pageable(job.listen.query)) {
                    // The result and its slack, then more should too few of them match.
                    Page first = readPage(job.listen.query, std::nullopt,
                                          *job.listen.query.limit + created->view.prefixSlack(), appliedSeq);
                    created->view.resetPrefix(std::move(first.documents), std::move(first.end));
                    std::vector<core::Change> none;
                    fillPrefix(created->view, appliedSeq, none);
                } else {
                    // Only the documents in range when an index applies; the view filters them as always.
                    auto candidates = store->rangeCandidates(job.listen.query);
                    std::vector<core::Document> documents =
                        candidates ? std::move(*candidates) : store->collection(job.listen.query.collection);
                    // What another instance committed since comes as its change, after the result.
                    std::erase_if(documents, [&](const core::Document& d) { return d.seq > appliedSeq; });
                    created->view.reset(std::move(documents));
                }
                view = created.get();
                viewsByCollection[job.listen.query.collection.str()].insert(view);
                views.emplace(viewKey, std::move(created));
            }
            view->listeners.emplace(key, job.sink);
            targets.emplace(key, view);
            ++listenCounts[key.first];
            metrics().listens.set(static_cast<std::int64_t>(targets.size()));
            job.sink->send(emptyReply(job.requestId));
            sendSnapshot(*job.sink, job.listen.target, view->view);
        } catch (const core::Error& e) {
            if (e.code() == "unavailable") {
                metrics().storeErrors.add();
            }
            job.sink->send(failureReply(job.requestId, {e.code(), e.what(), {}}));
        }
    }

    // A window of the newest page; the reply says whether older documents remain.
    void listenWindowed(ListenJob& job, const TargetKey& key, const std::string& queryKey) {
        Page first = readPage(job.listen.query, std::nullopt, kWindowPage, appliedSeq);
        const bool older = first.end.has_value();
        SharedView& view = viewFor(windowKey(queryKey, first.end), job.listen.query, [&](core::View& v) {
            v.resetPrefix(std::move(first.documents), first.end);
        });
        view.listeners.emplace(key, job.sink);
        targets.emplace(key, &view);
        ++listenCounts[key.first];
        metrics().listens.set(static_cast<std::int64_t>(targets.size()));
        job.sink->send(frame(core::codec::encodeReply(
            {job.requestId, core::wire::ResultBody(core::wire::WindowResult{older})})));
        sendSnapshot(*job.sink, job.listen.target, view.view);
    }

    // Moves the target to the window one page longer: a view of its own unless another reader's
    // window ends there too. Storage is what has been published (the run loop drained it first).
    void handleLoadOlder(LoadOlderJob& job) {
        const TargetKey key{job.sink.get(), job.target};
        auto it = targets.find(key);
        auto reply = [&](bool older) {
            job.sink->send(frame(core::codec::encodeReply(
                {job.requestId, core::wire::ResultBody(core::wire::WindowResult{older})})));
        };
        if (it == targets.end()) {
            job.sink->send(failureReply(
                job.requestId,
                {"invalid-argument", "target " + std::to_string(job.target) + " is not listening", {}}));
            return;
        }
        SharedView* from = it->second;
        const auto boundary = from->view.boundary();
        if (!boundary || from->view.query().limit) {
            reply(false); // the whole result, or a limited query's, which has no windows
            return;
        }
        const core::Query query = from->view.query();
        Page page = readPage(query, boundary, kWindowPage, appliedSeq);
        const bool older = page.end.has_value();
        const std::string queryKey = query.canonicalKey();
        SharedView& to = viewFor(windowKey(queryKey, page.end), query, [&](core::View& v) {
            std::vector<core::Document> held = from->view.results();
            held.insert(held.end(), std::make_move_iterator(page.documents.begin()),
                        std::make_move_iterator(page.documents.end()));
            v.resetPrefix(std::move(held), page.end);
        });
        const std::size_t had = from->view.size();
        std::vector<core::Change> added;
        for (std::size_t i = had; i < to.view.size(); ++i) {
            added.push_back({core::ChangeType::Added, to.view.at(i), -1, static_cast<int>(i)});
        }
        if (&to != from) {
            std::shared_ptr<Sink> sink = job.sink;
            removeTarget(key.first, key.second);
            to.listeners.emplace(key, sink);
            targets.emplace(key, &to);
            ++listenCounts[key.first];
            metrics().listens.set(static_cast<std::int64_t>(targets.size()));
        }
        if (!added.empty()) {
            metrics().deliveries.add();
            job.sink->sendChanges(job.target, frame(core::codec::encodeChangesBody(appliedSeq, added)));
        }
        reply(older);
    }

    void removeTarget(const Sink* sink, std::int64_t target) {
        auto it = targets.find({sink, target});
        if (it == targets.end()) {
            return;
        }
        SharedView* view = it->second;
        targets.erase(it);
        metrics().listens.set(static_cast<std::int64_t>(targets.size()));
        view->listeners.erase({sink, target});
        if (auto count = listenCounts.find(sink); count != listenCounts.end() && --count->second == 0) {
            listenCounts.erase(count);
        }
        if (view->listeners.empty()) {
            const std::string collection = view->view.query().collection.str();
            auto list = viewsByCollection.find(collection);
            if (list != viewsByCollection.end()) {
                list->second.erase(view);
                if (list->second.empty()) {
                    viewsByCollection.erase(list);
                }
            }
            views.erase(view->key);
        }
    }

    void handleUnlisten(UnlistenJob& job) {
        removeTarget(job.sink.get(), job.target);
        job.sink->send(emptyReply(job.requestId));
    }

    void handleRead(ReadJob& job) {
        core::MapPtr data;
        try {
            auto stored = store->get(job.path);
            data = stored ? stored->data : nullptr;
        } catch (const std::exception& e) {
            metrics().storeErrors.add();
            log::error(std::string("read failed: ") + e.what());
        }
        job.done(std::move(data));
    }

    void handleDrop(DropJob& job) {
        auto first = targets.lower_bound({job.sink, std::numeric_limits<std::int64_t>::min()});
        std::vector<std::int64_t> list;
        std::shared_ptr<Sink> sink;
        for (auto it = first; it != targets.end() && it->first.first == job.sink; ++it) {
            list.push_back(it->first.second);
            if (!sink) {
                sink = it->second->listeners.at(it->first);
            }
        }
        for (std::int64_t target : list) {
            removeTarget(job.sink, target);
            if (job.notify && sink) {
                sink->send(frame(core::codec::encodeTargetError({target, *job.notify})));
            }
        }
    }

    EngineOptions options;
    std::unique_ptr<Store> store;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    bool stopping = false;
    std::atomic<bool> running{true};
    // The last group commit reached the disk; false from a failed one until one succeeds again.
    std::atomic<bool> storageCommits{true};
    // The store answered when last asked between commits (asked only with a bus).
    std::atomic<bool> storeReachable{true};
    std::vector<SyncResult> syncResults; // under `mutex`
    std::thread thread;

    std::mutex syncMutex;
    std::condition_variable syncWake;
    std::uint64_t syncAsked = 0; // under `syncMutex`
    bool syncStopping = false;   // under `syncMutex`
    std::thread syncThread;

    // Engine thread only.
    std::deque<WrittenGroup> written;
    std::optional<OutGroup> out; // the group whose commit is out (Store::sendGroup)
    std::uint64_t lastTicket = 0;
    bool logBroken = false;
    std::uint64_t seq = 0;        // of the last commit this instance made or saw in the store
    std::uint64_t appliedSeq = 0; // every commit up to this one is in the views
    std::map<std::uint64_t, Pending> pending;
    std::unique_ptr<Bus> bus;
    std::optional<std::chrono::steady_clock::time_point> gapSince;
    std::chrono::steady_clock::time_point lastPoll;
    core::Timestamp lastTime;
    std::int64_t lastPrune = 0;
    std::unordered_map<std::string, Cached> groupCache;
    std::vector<std::pair<std::string, std::optional<Cached>>> batchUndo;
    // Of the storage as committed; dropped with a group that did not reach the log.
    std::unordered_map<std::string, std::int64_t> usageCache;
    std::unordered_map<std::string, std::unique_ptr<SharedView>> views;
    std::unordered_map<std::string, std::unordered_set<SharedView*>> viewsByCollection;
    std::map<TargetKey, SharedView*> targets;
    std::unordered_map<const Sink*, std::size_t> listenCounts;
};

void SnapshotStream::next(std::string& out) {
    if (!_done) {
        out += core::codec::encodeSnapshotPart(_target, _seq, _documents, _next, kPartBytes);
        _done = _next >= _documents.size();
        if (_done) {
            _documents = {};
        }
    }
}

void Sink::sendSnapshot(std::shared_ptr<SnapshotStream> stream) {
    while (!stream->done()) {
        std::string part;
        stream->next(part);
        send(frame(std::move(part)));
    }
}

void Sink::sendChanges(std::int64_t target, std::shared_ptr<const std::string> body) {
    send(frame(core::codec::changesFrame(target, *body)));
}

Engine::Engine(EngineOptions options) : _impl(std::make_unique<Impl>(std::move(options))) {}
Engine::~Engine() = default;

void Engine::commit(std::shared_ptr<Sink> sink, core::wire::SessionUser writer, std::int64_t requestId,
                    core::wire::Commit commit) {
    _impl->push(CommitJob{std::move(sink), std::move(writer), requestId, std::move(commit),
                          std::chrono::steady_clock::now()});
}

void Engine::listen(std::shared_ptr<Sink> sink, core::wire::SessionUser reader, std::int64_t requestId,
                    core::wire::Listen listen) {
    _impl->push(ListenJob{std::move(sink), std::move(reader), requestId, std::move(listen)});
}

void Engine::unlisten(std::shared_ptr<Sink> sink, std::int64_t requestId, std::int64_t target) {
    _impl->push(UnlistenJob{std::move(sink), requestId, target});
}

void Engine::loadOlder(std::shared_ptr<Sink> sink, std::int64_t requestId, std::int64_t target) {
    _impl->push(LoadOlderJob{std::move(sink), requestId, target});
}

void Engine::read(core::Path path, std::function<void(core::MapPtr)> done) {
    _impl->push(ReadJob{std::move(path), std::move(done)});
}

void Engine::dropListens(const Sink* sink, std::optional<core::wire::Failure> notify) {
    _impl->push(DropJob{sink, std::move(notify)});
}

bool Engine::healthy() const {
    return _impl->running.load() && _impl->storageCommits.load() && _impl->storeReachable.load();
}

} // namespace lunvik::server
