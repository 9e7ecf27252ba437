// Frames waiting to be written to one connection. The engine thread and the connection's loop both
// use it; it outlives the connection when the engine still holds it. The two meet only to swap a
// queue: frames are encoded outside the lock, and both queues keep their memory, so a delivery
// neither waits for the writer nor allocates memory that another thread frees.
#pragma once

#include "server/delivery/frame_loop.h"
#include "server/delivery/sink.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lunvik::server {

class Outbox : public Sink {
public:
    explicit Outbox(std::size_t maxBytes) : _id(nextId()), _maxBytes(maxBytes) {}
    ~Outbox() override;

    // Everything that waits counts towards the bound: a reader that cannot keep up is cut off.
    void send(std::shared_ptr<const std::string> frame) override;
    // Its parts are encoded as they are taken, so they never wait as text.
    void sendSnapshot(std::shared_ptr<SnapshotStream> stream) override;
    // The envelope is written as the frame is taken: listeners of a view share one body.
    void sendChanges(std::int64_t target, std::shared_ptr<const std::string> body) override;
    // The same for a push body: every device of one send shares it.
    void sendPush(const std::string& token, std::shared_ptr<const std::string> body) override;
    // In order with the frames: those sent for the target before it go, a full result under way
    // included, so that nothing of a listen ended holds documents or room in the bound.
    void dropTarget(std::int64_t target) override;
    // On a loop: its members enter their outboxes there, in order with what else was sent them.
    std::optional<FanPlace> fanPlace(std::int64_t target) override;
    // From a thread other than the loop's: `body` as a change frame for every member of `fan`.
    static void sendFan(FrameLoop& loop, std::shared_ptr<const Fan> fan, std::shared_ptr<const std::string> body);

    // `wake` runs when frames wait after take() found none, and once on overflow. With `loop`,
    // frames sent from another thread go through it (in a WakeBatch, held until the batch closes)
    // and enter the queue on its thread, where `wake` then runs. Before the outbox is shared.
    void attach(std::function<void()> wake, std::shared_ptr<FrameLoop> loop = nullptr);
    // On the loop's thread: a frame it was handed for this outbox.
    void enter(QueuedFrame frame);
    [[nodiscard]] std::uint64_t id() const { return _id; }
    // Called by the connection on its way out: nothing is posted to it afterwards.
    void close();
    [[nodiscard]] bool overflowed();

    enum class Next { Write, Wait, Overflow };
    // Takes the queued frames, joined by "\n" into one message of about kJoinedBytes at most (or
    // one larger frame), or the next part of a full result on its own: the reader can start on a
    // long result before all of it has arrived. One taker: the connection.
    Next take(std::string& message);

    static constexpr std::size_t kJoinedBytes = 4 * 1024 * 1024;

private:
    using Queued = QueuedFrame;
    [[nodiscard]] static std::size_t sizeOf(const Queued& frame);
    static void appendTo(const Queued& frame, std::string& message);
    static std::uint64_t nextId() {
        static std::atomic<std::uint64_t> last{0};
        return ++last;
    }
    // From the sender: queued here, or handed to the loop.
    void route(Queued frame);
    // With the mutex held.
    void push(Queued frame, bool overBound);
    void drop(std::int64_t target);

    // Read by senders, written before the outbox is shared.
    const std::uint64_t _id;
    std::shared_ptr<FrameLoop> _loop;

    std::mutex _mutex;
    std::vector<Queued> _frames; // what came since the taker last swapped
    std::size_t _bytes = 0;      // of `_frames` and what the taker has not yet written
    // The taker's own: frames swapped out of `_frames`, written from `_next` on.
    std::vector<Queued> _taking;
    std::size_t _next = 0;
    std::size_t _maxBytes;
    bool _wakePending = false;
    bool _overflow = false;
    bool _closed = false;
    std::function<void()> _wake;
};

} // namespace lunvik::server
