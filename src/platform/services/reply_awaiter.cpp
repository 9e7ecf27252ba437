#include "platform/services/reply_awaiter.h"

#include <QCoreApplication>

namespace lunvik::services {
namespace {

void fill(const std::shared_ptr<ReplySlot>& slot, core::wire::Reply reply) {
    if (slot->reply) {
        return;
    }
    slot->reply = std::move(reply);
    if (!slot->waiting || !QCoreApplication::instance()) {
        return; // not suspended yet (it will not suspend), or the application is ending
    }
    // Resumed from the event loop: never inside the connection's dispatch or its destructor.
    auto resume = [slot] {
        if (auto waiting = std::exchange(slot->waiting, nullptr)) {
            waiting.resume();
        }
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), resume, Qt::QueuedConnection);
}

// Travels inside the reply handler. A connection destroyed with the request unanswered drops the
// handler without calling it; the last copy going then answers "unavailable" so the caller ends.
class ReplyTicket {
public:
    explicit ReplyTicket(std::shared_ptr<ReplySlot> slot) : _slot(std::move(slot)) {}
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;
    ~ReplyTicket() { fill(_slot, core::wire::Reply{0, lostFailure()}); }
    [[nodiscard]] const std::shared_ptr<ReplySlot>& slot() const { return _slot; }

private:
    std::shared_ptr<ReplySlot> _slot;
};

} // namespace

core::wire::Failure lostFailure() {
    return {"unavailable", "The connection to the server was lost.", std::nullopt};
}

ReplyAwaiter request(CloudConnection* connection, core::wire::RequestBody body,
                     CloudConnection::ReplyHandler onArrival, Retry retry) {
    auto slot = std::make_shared<ReplySlot>();
    if (!connection) {
        slot->reply = core::wire::Reply{0, lostFailure()};
        return ReplyAwaiter(std::move(slot));
    }
    auto ticket = std::make_shared<ReplyTicket>(slot);
    CloudConnection::ReplyHandler onReply =
        [ticket, onArrival = std::move(onArrival)](const core::wire::Reply& reply) {
            if (onArrival) {
                onArrival(reply);
            }
            fill(ticket->slot(), reply);
        };
    connection->send(std::move(body), retry, std::move(onReply));
    return ReplyAwaiter(std::move(slot));
}

} // namespace lunvik::services
