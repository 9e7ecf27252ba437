#include "server/documents/engine.h"

#include "server/base/log.h"
#include "server/base/metrics.h"
#include "server/base/thread_name.h"
#include "server/documents/batch_writer.h"
#include "server/documents/commit_pipeline.h"
#include "server/documents/commit_sequence.h"
#include "server/documents/jobs.h"
#include "server/documents/live_views.h"
#include "server/documents/reply_frames.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace lunvik::server {
namespace {

std::unique_ptr<Store> given(std::unique_ptr<Store> store, std::uint64_t maxAccountBytes) {
    if (!store) {
        throw std::invalid_argument("the engine wants a store");
    }
    store->limitUsage(static_cast<std::int64_t>(maxAccountBytes));
    return store;
}

std::unique_ptr<Bus> given(std::unique_ptr<Bus> bus) {
    if (!bus) {
        throw std::invalid_argument("the engine wants a bus (a LocalBus for one process)");
    }
    return bus;
}

} // namespace

// The parts, in the order they are made; they go in the reverse one. The engine thread is the only
// one that touches them, apart from the queue (any thread), the sync thread's store->syncLog(), and
// the atomics behind healthy().
struct Engine::Impl {
    explicit Impl(EngineOptions o)
        : store(given(std::move(o.store), o.maxAccountBytes)), bus(given(std::move(o.bus))),
          maxGroupBatches(o.maxGroupBatches),
          writer(*store, {o.maxWritesPerBatch, o.maxBatchBytes, o.maxAccountBytes}),
          views(*store, o.maxListensPerConnection),
          sequence(*store, *bus, views, queue, o.busGapWait, writer.seq()),
          pipeline(*store, writer, sequence, queue, o.settleWait) {
        thread = std::thread([this] {
            nameThisThread("engine");
            run();
        });
        sequence.start();
    }

    ~Impl() {
        queue.stop(); // finishes what is queued; nothing more is taken from the bus
        thread.join();
    }

    void run();
    void runOne(Job& job);
    void lookForGaps() {
        views.expireIdle(std::chrono::steady_clock::now());
        pipeline.settleDoubts();
        if (pipeline.idle() && sequence.watchForGaps()) {
            pipeline.storeAnswered();
        }
    }
    void read(ReadJob& job);

    std::unique_ptr<Store> store;
    JobQueue queue; // before the bus: the bus's threads push into it until the bus is gone
    std::unique_ptr<Bus> bus;
    std::size_t maxGroupBatches;
    BatchWriter writer;
    LiveViews views;
    CommitSequence sequence;
    CommitPipeline pipeline; // stops the sync thread before the others go
    std::atomic<bool> running{true};
    std::thread thread;
};

void Engine::Impl::run() {
    std::vector<Job> jobs;
    std::vector<SyncResult> synced;
    for (;;) {
        if (pipeline.hasOut() && queue.empty()) {
            // Its answer is all there is to wait for.
            pipeline.settleAll();
            continue;
        }
        std::optional<std::chrono::milliseconds> wait = sequence.lookEvery();
        if (pipeline.hasDoubts()) {
            wait = std::min(wait.value_or(CommitPipeline::kSettleEvery), CommitPipeline::kSettleEvery);
        }
        // An idle server still lets go of its idle views when their time is up.
        if (const auto idle = views.untilIdleExpires(std::chrono::steady_clock::now())) {
            wait = std::min(wait.value_or(*idle), *idle);
        }
        const JobQueue::Took took = queue.take(jobs, synced, wait);
        if (took == JobQueue::Took::Stopped) {
            break;
        }
        if (took == JobQueue::Took::Idle) {
            lookForGaps();
            continue;
        }
        pipeline.finishSynced(synced);
        synced.clear();
        // Other instances' commits, and this one's coming back, are views' business only: taken
        // first, so that they do not cut the commits between them into small groups.
        sequence.takeRemoteFirst(jobs);
        std::size_t i = 0;
        while (i < jobs.size()) {
            if (std::holds_alternative<CommitJob>(jobs[i])) {
                std::size_t end = i;
                while (end < jobs.size() && end - i < maxGroupBatches &&
                       std::holds_alternative<CommitJob>(jobs[end])) {
                    ++end;
                }
                std::vector<CommitJob> group;
                group.reserve(end - i);
                for (std::size_t j = i; j < end; ++j) {
                    group.push_back(std::move(std::get<CommitJob>(jobs[j])));
                }
                pipeline.commit(std::move(group));
                i = end;
                // Groups synced meanwhile are answered now, not after the rest of the queue.
                queue.takeSynced(synced);
                pipeline.finishSynced(synced);
                synced.clear();
                continue;
            }
            // Listens and reads see only what is durable, and a new view does not get a written
            // group's changes twice.
            if (std::holds_alternative<ListenJob>(jobs[i]) || std::holds_alternative<ReadJob>(jobs[i]) ||
                std::holds_alternative<LoadOlderJob>(jobs[i])) {
                pipeline.drainWritten();
                sequence.catchUp(jobs, i + 1);
            }
            runOne(jobs[i]);
            ++i;
        }
        jobs.clear();
        lookForGaps();
    }
    pipeline.drainWritten();
    pipeline.settleDoubts(true); // what the store cannot tell now is answered unavailable
    pipeline.drainWritten();
    running = false;
}

void Engine::Impl::runOne(Job& job) {
    std::visit(
        [this](auto& one) {
            using T = std::decay_t<decltype(one)>;
            // One job's failure is that job's: the thread and the other jobs go on.
            try {
                if constexpr (std::is_same_v<T, ListenJob>) {
                    views.listen(one, sequence.applied());
                } else if constexpr (std::is_same_v<T, UnlistenJob>) {
                    views.unlisten(one);
                } else if constexpr (std::is_same_v<T, LoadOlderJob>) {
                    views.loadOlder(one, sequence.applied());
                } else if constexpr (std::is_same_v<T, DropJob>) {
                    views.drop(one);
                } else if constexpr (std::is_same_v<T, ReadJob>) {
                    read(one);
                } else if constexpr (std::is_same_v<T, SubscribeJob>) {
                    writer.subscribe(std::move(one.observer));
                }
            } catch (const std::exception& e) {
                log::error(std::string("engine: a job failed: ") + e.what());
                if constexpr (std::is_same_v<T, ListenJob> || std::is_same_v<T, UnlistenJob> ||
                              std::is_same_v<T, LoadOlderJob>) {
                    one.sink->send(failureReply(
                        one.requestId, {"internal", "The server could not handle the request.", {}}));
                }
            }
        },
        job);
}

void Engine::Impl::read(ReadJob& job) {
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

Engine::Engine(EngineOptions options) : _impl(std::make_unique<Impl>(std::move(options))) {}
Engine::~Engine() = default;

void Engine::commit(std::shared_ptr<Sink> sink, core::wire::SessionUser writer, std::int64_t requestId,
                    core::wire::Commit commit, FileHosts fileHosts) {
    _impl->queue.push(CommitJob{std::move(sink), std::move(writer), requestId, std::move(commit),
                                std::chrono::steady_clock::now(), std::move(fileHosts)});
}

void Engine::listen(std::shared_ptr<Sink> sink, core::wire::SessionUser reader, std::int64_t requestId,
                    core::wire::Listen listen) {
    _impl->queue.push(ListenJob{std::move(sink), std::move(reader), requestId, std::move(listen)});
}

void Engine::unlisten(std::shared_ptr<Sink> sink, std::int64_t requestId, std::int64_t target) {
    _impl->queue.push(UnlistenJob{std::move(sink), requestId, target});
}

void Engine::loadOlder(std::shared_ptr<Sink> sink, std::int64_t requestId, std::int64_t target) {
    _impl->queue.push(LoadOlderJob{std::move(sink), requestId, target});
}

void Engine::read(core::Path path, std::function<void(core::MapPtr)> done) {
    _impl->queue.push(ReadJob{std::move(path), std::move(done)});
}

void Engine::dropListens(const Sink* sink, std::optional<core::wire::Failure> notify) {
    _impl->queue.push(DropJob{sink, std::move(notify)});
}

void Engine::subscribe(std::shared_ptr<CommitObserver> observer) {
    _impl->queue.push(SubscribeJob{std::move(observer)});
}

bool Engine::healthy() const {
    return _impl->running.load() && _impl->pipeline.commitsReachStorage() && _impl->sequence.storeReachable();
}

} // namespace lunvik::server
