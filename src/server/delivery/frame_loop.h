// The thread that writes a group of connections (a network loop), as the outboxes of those
// connections see it: frames that come from another thread reach it in hand-overs, many at once,
// and enter their outboxes on its own thread, where the writer takes them without contention.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lunvik::server {

class Outbox;
class SnapshotStream;

// One frame for one outbox, as it waits in a queue.
struct QueuedFrame {
    std::shared_ptr<const std::string> text;
    std::optional<std::int64_t> changesTarget; // set: `text` is a change body for this target
    std::shared_ptr<SnapshotStream> stream;    // set: a full result, `text` unused
    std::string pushToken;                     // set: `text` is a push body for this device
    // Set: no frame but word that the reader unlistened this target; what waits for it goes.
    std::optional<std::int64_t> dropTarget;
};

// One listener of a view among those on one loop, named as a HandedFrame names its outbox.
struct FanMember {
    Outbox* outbox = nullptr;
    std::uint64_t outboxId = 0;
    std::int64_t target = 0;
};
// The listeners of one view that one loop writes: a commit's change body reaches all of them in
// one item of a hand-over, so that the sender's work does not grow with the listeners.
using Fan = std::vector<FanMember>;

// Names its outbox by address and number: the loop hands it over only if that outbox still lives
// on it, which it knows on its own thread, so that the sender never touches a reference count of
// the outbox.
struct HandedFrame {
    Outbox* outbox = nullptr;
    std::uint64_t outboxId = 0;
    QueuedFrame frame;
    // Set: `frame.text` is a change body for every member of the fan, and `outbox` is unused.
    std::shared_ptr<const Fan> fan;
};

class FrameLoop : public std::enable_shared_from_this<FrameLoop> {
public:
    virtual ~FrameLoop() = default;
    [[nodiscard]] virtual bool onThisThread() const = 0;
    // From another thread: frames in the order sent, each for an outbox attached to this loop.
    virtual void handOver(std::vector<HandedFrame> frames) = 0;
    virtual void handOver(HandedFrame frame) = 0;
    // The same, but the loop is not woken: true when it is to be, by wakeUp() from any thread.
    [[nodiscard]] virtual bool handOverQuietly(std::vector<HandedFrame> frames) = 0;
    virtual void wakeUp() = 0;
};

} // namespace lunvik::server
