// One request's reply, awaited from a coroutine: resumed from the event loop, and answered
// "unavailable" when the connection goes before the reply comes.
#pragma once

#include "platform/services/cloud_connection.h"

#include <coroutine>
#include <memory>
#include <optional>

namespace lunvik::services {

[[nodiscard]] core::wire::Failure lostFailure();

struct ReplySlot {
    std::optional<core::wire::Reply> reply;
    std::coroutine_handle<> waiting;
};

// Sets the reply (the first one only) and resumes the waiting coroutine from the event loop, never
// inside the connection's dispatch or its destructor.
void fill(const std::shared_ptr<ReplySlot>& slot, core::wire::Reply reply);

// Travels inside a reply handler. A connection destroyed with the request unanswered drops the
// handler without calling it; the last copy going then answers "unavailable" so the caller ends.
class ReplyTicket {
public:
    explicit ReplyTicket(std::shared_ptr<ReplySlot> slot) : _slot(std::move(slot)) {}
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;
    ~ReplyTicket();
    [[nodiscard]] const std::shared_ptr<ReplySlot>& slot() const { return _slot; }

private:
    std::shared_ptr<ReplySlot> _slot;
};

class ReplyAwaiter {
public:
    explicit ReplyAwaiter(std::shared_ptr<ReplySlot> slot) : _slot(std::move(slot)) {}
    [[nodiscard]] bool await_ready() const noexcept { return _slot->reply.has_value(); }
    bool await_suspend(std::coroutine_handle<> waiting) noexcept {
        if (_slot->reply) {
            return false;
        }
        _slot->waiting = waiting;
        return true;
    }
    core::wire::Reply await_resume() { return std::move(*_slot->reply); }

private:
    std::shared_ptr<ReplySlot> _slot;
};

// Sends `body`; `onArrival` (optional) sees the reply the moment it comes, before the awaiting
// coroutine resumes, so that the client's state never lags behind what the server already did.
// With a deadline, see CloudConnection::send.
[[nodiscard]] ReplyAwaiter request(CloudConnection* connection, core::wire::RequestBody body,
                                   CloudConnection::ReplyHandler onArrival = {}, Retry retry = Retry::Never,
                                   std::chrono::milliseconds deadline = std::chrono::milliseconds::zero());

} // namespace lunvik::services
