#include "screens/chat/read_receipts.h"

#include "cloud/layout.h"
#include "platform/ui/uncaught_errors.h"

#include <algorithm>
#include <utility>

namespace lunvik::screens {

namespace {
// A batch holds at most this many writes (the server's bound is higher).
constexpr std::size_t kSeenPerCommit = 200;
} // namespace

ReadReceipts::ReadReceipts(cloud::AuthService& auth, cloud::DatabaseService& db, QString roomId)
    : _auth(auth), _db(db), _roomId(std::move(roomId)) {
    _timer.setSingleShot(true);
    _timer.setInterval(250);
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { flushQueued(); });
}

ReadReceipts::~ReadReceipts() {
    flushQueued();
}

void ReadReceipts::flushQueued() {
    if (_queue.empty()) {
        return;
    }
    if (const auto me = _auth.currentUser()) {
        ui::spawn(flush(&_db, _roomId, *me, std::exchange(_queue, {})));
    }
}

QCoro::Task<> ReadReceipts::mark(core::Document message) {
    const cloud::SessionUser me = cloud::signedInUser(_auth);
    if (cloud::MessageDocument::read(*message.data).seenBy.contains(me.uid)) {
        co_return;
    }
    if (std::find(_queue.begin(), _queue.end(), message.id) == _queue.end()) {
        _queue.push_back(message.id);
    }
    if (_queue.size() >= kSeenPerCommit) {
        _timer.stop();
        ui::spawn(flush(&_db, _roomId, me, std::exchange(_queue, {})));
    } else if (!_timer.isActive()) {
        _timer.start();
    }
}

QCoro::Task<> ReadReceipts::flush(cloud::DatabaseService* db, QString roomId, cloud::SessionUser me,
                                  std::vector<std::string> ids) {
    if (ids.empty()) {
        co_return;
    }
    const core::Path messages = cloud::paths::messages(roomId);
    auto mark = [&](cloud::WriteBatch& batch, const std::string& id) {
        cloud::Fields fields = cloud::MessageDocument::markSeen(me.uid);
        batch.update(cloud::DocumentReference(db, messages.child(id)), std::move(fields));
    };
    cloud::WriteBatch batch = db->batch();
    for (const std::string& id : ids) {
        mark(batch, id);
    }
    std::exception_ptr failed;
    try {
        co_await batch.commit();
        co_return;
    } catch (...) {
        failed = std::current_exception();
    }
    if (ids.size() == 1) {
        std::rethrow_exception(failed);
    }
    // One message deleted meanwhile refuses the whole batch: each is marked alone, as it would be
    // one by one, and each failure is reported on its own.
    for (const std::string& id : ids) {
        cloud::WriteBatch single = db->batch();
        mark(single, id);
        try {
            co_await single.commit();
        } catch (...) {
            ui::reportUncaught(std::current_exception());
        }
    }
}

} // namespace lunvik::screens
