// The document engine: one thread that owns the store, applies commits in order (grouped so that
// many batches share one sync), checks the access rules, and keeps the live query views with their
// listeners.
#pragma once

#include "core/protocol.h"
#include "core/write.h"
#include "server/documents/bus/bus.h"
#include "server/documents/store/store.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lunvik::server {

// A full result the reader asked for, as of one commit, encoded part by part as its connection takes
// them: a long result waits as references to immutable documents rather than as text.
class SnapshotStream {
public:
    SnapshotStream(std::int64_t target, std::uint64_t seq, std::vector<core::Document> documents)
        : _target(target), _seq(seq), _documents(std::move(documents)) {}
    // Appends the next part to `out`. Not thread-safe: one taker at a time.
    void next(std::string& out);
    [[nodiscard]] bool done() const { return _done; }

    static constexpr std::size_t kPartBytes = 2 * 1024 * 1024; // about 5,000 chat messages

private:
    std::int64_t _target;
    std::uint64_t _seq;
    std::vector<core::Document> _documents;
    std::size_t _next = 0;
    bool _done = false;
};

// Where the engine sends a connection's replies and events. send() is called from the engine thread
// and must not block.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void send(std::shared_ptr<const std::string> frame) = 0;
    // A full result; what comes after it waits until its last part is taken.
    virtual void sendSnapshot(std::shared_ptr<SnapshotStream> stream);
    // A change frame for `target`: `body` (see core::codec::encodeChangesBody) is shared by every
    // listener of a view, so that a sink can add the envelope as it writes.
    virtual void sendChanges(std::int64_t target, std::shared_ptr<const std::string> body);
    // A push frame for the device `token`: `body` (see core::codec::encodePushBody) is shared by every
    // device of one send. Defined with the push hub.
    virtual void sendPush(const std::string& token, std::shared_ptr<const std::string> body);
};

// A friend request: a commit, now durable, added its writer's uid to another person's `pending`.
// The notice goes to the devices that signed in as the recipient, never to tokens a document names.
struct FriendRequest {
    std::string recipient;
    std::string requester;
    std::string requesterName; // display name, else e-mail, else uid
};

struct EngineOptions {
    // The documents' storage; when not given, SQLite in `databaseFile`.
    std::unique_ptr<Store> store;
    std::filesystem::path databaseFile;
    // How the instances sharing `store` hear of each other's commits; none for one process alone.
    std::unique_ptr<Bus> bus;
    // With a bus: how long a hole in the commit sequence may stay before the views are read again
    // from the store, and how often the store is asked whether commits were missed.
    std::chrono::milliseconds busGapWait{1000};
    std::size_t maxGroupBatches = 1000; // commits that share one transaction at most
    std::size_t maxListensPerConnection = 1000;
    std::size_t maxWritesPerBatch = core::kMaxBatchWrites;
    // Bytes of the documents one batch writes, each write counted after its transforms.
    std::size_t maxBatchBytes = 4u << 20;
    // Stored bytes of the documents an account created (0: no bound).
    std::uint64_t maxAccountBytes = 256u << 20;
    // Called on the engine thread; must not block.
    std::function<void(const FriendRequest&)> onFriendRequest;
};

class Engine {
public:
    explicit Engine(EngineOptions options);
    ~Engine(); // finishes queued work, then stops the thread
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Each call queues work; replies and events go to `sink` in order.
    void commit(std::shared_ptr<Sink> sink, core::wire::SessionUser writer, std::int64_t requestId,
                core::wire::Commit commit);
    void listen(std::shared_ptr<Sink> sink, core::wire::SessionUser reader, std::int64_t requestId,
                core::wire::Listen listen);
    void unlisten(std::shared_ptr<Sink> sink, std::int64_t requestId, std::int64_t target);
    // The next page of a windowed listen: its documents as added changes, then the reply.
    void loadOlder(std::shared_ptr<Sink> sink, std::int64_t requestId, std::int64_t target);
    // The stored document at `path` (nullptr when absent), handed to `done` on the engine thread.
    void read(core::Path path, std::function<void(core::MapPtr)> done);
    // Ends every listen of a connection (signed out: each gets a targetError; gone: silently).
    void dropListens(const Sink* sink, std::optional<core::wire::Failure> notify);

    [[nodiscard]] bool healthy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace lunvik::server
