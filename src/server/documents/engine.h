// The document engine: one thread that owns the store, applies commits in order (grouped so that
// many batches share one sync), checks the access rules, and keeps the live query views with their
// listeners. A facade over its parts, which share that thread: the job queue (jobs.h), the commit
// pipeline (groups and their sync), the batch writer (one batch), the commit sequence (every commit
// into the views once, in order) and the live views; features hear of durable writes as commit
// observers (commit_observer.h).
#pragma once

#include "core/protocol.h"
#include "core/write.h"
#include "server/delivery/sink.h"
#include "server/documents/bus/bus.h"
#include "server/documents/commit_observer.h"
#include "server/documents/rules.h"
#include "server/documents/store/store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lunvik::server {

struct EngineOptions {
    // The documents' storage (SqliteStore in one process, PostgresStore in a cluster): required.
    std::unique_ptr<Store> store;
    // How the instances sharing `store` hear of each other's commits (a LocalBus for one process
    // alone, a NatsBus in a cluster): required.
    std::unique_ptr<Bus> bus;
    // With peers on the bus: how long a hole in the commit sequence may stay before the views are
    // read again from the store, and how often the store is asked whether commits were missed.
    std::chrono::milliseconds busGapWait{1000};
    // How long a commit group whose outcome the store could not tell (its connection went during
    // the commit) waits for the store to say, before it is answered `unavailable`.
    std::chrono::milliseconds settleWait{8000};
    std::size_t maxGroupBatches = 1000; // commits that share one transaction at most
    std::size_t maxListensPerConnection = 1000;
    std::size_t maxWritesPerBatch = core::kMaxBatchWrites;
    // Bytes of the documents one batch writes, each write counted after its transforms.
    std::size_t maxBatchBytes = 4u << 20;
    // Stored bytes of the documents an account created (0: no bound).
    std::uint64_t maxAccountBytes = 256u << 20;
};

class Engine {
public:
    // Throws std::invalid_argument without a store or a bus.
    explicit Engine(EngineOptions options);
    ~Engine(); // finishes queued work, then stops the thread
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Each call queues work; replies and events go to `sink` in order. `fileHosts`: see rules.h.
    void commit(std::shared_ptr<Sink> sink, core::wire::SessionUser writer, std::int64_t requestId,
                core::wire::Commit commit, FileHosts fileHosts = {});
    void listen(std::shared_ptr<Sink> sink, core::wire::SessionUser reader, std::int64_t requestId,
                core::wire::Listen listen);
    void unlisten(std::shared_ptr<Sink> sink, std::int64_t requestId, std::int64_t target);
    // The next page of a windowed listen: its documents as added changes, then the reply.
    void loadOlder(std::shared_ptr<Sink> sink, std::int64_t requestId, std::int64_t target);
    // The stored document at `path` (nullptr when absent), handed to `done` on the engine thread.
    void read(core::Path path, std::function<void(core::MapPtr)> done);
    // Ends every listen of a connection (signed out: each gets a targetError; gone: silently).
    void dropListens(const Sink* sink, std::optional<core::wire::Failure> notify);
    // `observer` sees every batch applied after the jobs queued before this call (see
    // commit_observer.h), for the engine's life.
    void subscribe(std::shared_ptr<CommitObserver> observer);

    [[nodiscard]] bool healthy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace lunvik::server
