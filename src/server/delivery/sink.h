// Where the engine and the push hub send what goes out on one connection: its replies, the parts of
// a full result, the changes of its live queries and its push messages. Outbox implements it for a
// connection; each method has a plain default over send().
#pragma once

#include "core/view.h"
#include "server/delivery/frame_loop.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
    [[nodiscard]] std::int64_t target() const { return _target; }

    static constexpr std::size_t kPartBytes = 2 * 1024 * 1024; // about 5,000 chat messages

private:
    std::int64_t _target;
    std::uint64_t _seq;
    std::vector<core::Document> _documents;
    std::size_t _next = 0;
    bool _done = false;
};

// Where the engine sends a connection's replies and events. send() is called from the engine thread
// (and the push hub's callers) and must not block.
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
    // device of one send.
    virtual void sendPush(const std::string& token, std::shared_ptr<const std::string> body);
    // The reader no longer listens to `target`: what still waits for it (a full result, changes)
    // need not go out. A sink that queues nothing has nothing to drop.
    virtual void dropTarget(std::int64_t target) { (void)target; }

    // Where this sink's change frames may go as a member of a fan (frame_loop.h): the loop that
    // writes it and its name there. None: each goes through sendChanges().
    struct FanPlace {
        FrameLoop* loop = nullptr;
        FanMember member;
    };
    [[nodiscard]] virtual std::optional<FanPlace> fanPlace(std::int64_t target) {
        (void)target;
        return std::nullopt;
    }
};

} // namespace lunvik::server
