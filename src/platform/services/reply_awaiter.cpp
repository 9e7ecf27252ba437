/*
 * Turns a send with a callback into a reply that a coroutine can await. request creates one slot,
 * shared by the awaiter and, through a ticket, by the reply handler; fill stores the reply and
 * queues the resume.
 */
#include "platform/services/reply_awaiter.h"

#include <QCoreApplication>

namespace lunvik::services {
void fill(const std::shared_ptr<ReplySlot>& slot, core::wire::Reply reply) {
    if (slot->reply) {
        return;
    }
    slot->reply = std::move(reply);
    if (!slot->waiting || !QCoreApplication::instance()) {
        return; // not suspended yet (it will not suspend), or the application is ending
    }
    // The lambda keeps the slot alive until it runs, and the exchange clears the handle so the
    // coroutine is resumed once.
    auto resume = [slot] {
        if (auto waiting = std::exchange(slot->waiting, nullptr)) {
            waiting.resume();
        }
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), resume, Qt::QueuedConnection);
}

ReplyTicket::~ReplyTicket() {
    fill(_slot, core::wire::Reply{0, lostFailure()});
}

core::wire::Failure lostFailure() {
    return {"unavailable", "The connection to the server was lost.", std::nullopt};
}

ReplyAwaiter request(CloudConnection* connection, core::wire::RequestBody body,
                     CloudConnection::ReplyHandler onArrival, Retry retry,
                     std::chrono::milliseconds deadline) {
    auto slot = std::make_shared<ReplySlot>();
    if (!connection) {
        // Filled before anyone awaits it, so the caller goes on without suspending.
        slot->reply = core::wire::Reply{0, lostFailure()};
        return ReplyAwaiter(std::move(slot));
    }
    // Shared because std::function needs a copyable callable and a ticket cannot be copied.
    auto ticket = std::make_shared<ReplyTicket>(slot);
    CloudConnection::ReplyHandler onReply =
        [ticket, onArrival = std::move(onArrival)](const core::wire::Reply& reply) {
            if (onArrival) {
                onArrival(reply);
            }
            fill(ticket->slot(), reply);
        };
    connection->send(std::move(body), retry, std::move(onReply), deadline);
    return ReplyAwaiter(std::move(slot));
}

} // namespace lunvik::services
