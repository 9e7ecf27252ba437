// Frames waiting to be written to one connection. The engine thread and the connection's strand both
// use it; it outlives the connection when the engine still holds it.
#pragma once

#include "server/delivery/sink.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lunvik::server {

class Outbox : public Sink {
public:
    explicit Outbox(std::size_t maxBytes) : _maxBytes(maxBytes) {}
    ~Outbox() override;

    // Everything that waits counts towards the bound: a reader that cannot keep up is cut off.
    void send(std::shared_ptr<const std::string> frame) override;
    // Its parts are encoded as they are taken, so they never wait as text.
    void sendSnapshot(std::shared_ptr<SnapshotStream> stream) override;
    // The envelope is written as the frame is taken: listeners of a view share one body.
    void sendChanges(std::int64_t target, std::shared_ptr<const std::string> body) override;
    // The same for a push body: every device of one send shares it.
    void sendPush(const std::string& token, std::shared_ptr<const std::string> body) override;

    // `wake` runs (on the sender's thread) when frames wait after take() found none, and once on
    // overflow.
    void attach(std::function<void()> wake);
    // Called by the connection on its way out: nothing is posted to it afterwards.
    void close();
    [[nodiscard]] bool overflowed();

    enum class Next { Write, Wait, Overflow };
    // Takes the queued frames, joined by "\n" into one message of about kJoinedBytes at most (or
    // one larger frame), or the next part of a full result on its own: the reader can start on a
    // long result before all of it has arrived.
    Next take(std::string& message);

    static constexpr std::size_t kJoinedBytes = 4 * 1024 * 1024;

private:
    // With the mutex held.
    struct Queued {
        std::shared_ptr<const std::string> text;
        std::optional<std::int64_t> changesTarget; // set: `text` is a change body for this target
        std::shared_ptr<SnapshotStream> stream;    // set: a full result, `text` unused
        std::string pushToken;                     // set: `text` is a push body for this device
        [[nodiscard]] std::size_t size() const;
        void appendTo(std::string& message) const;
    };
    void push(Queued frame, bool overBound);

    std::mutex _mutex;
    std::deque<Queued> _frames;
    std::size_t _bytes = 0;
    std::size_t _maxBytes;
    bool _wakePending = false;
    bool _overflow = false;
    bool _closed = false;
    std::function<void()> _wake;
};

} // namespace lunvik::server
