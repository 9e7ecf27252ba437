/*
 * Counts the open holds for each database and lets cleared() wait until its database has none
 * left; the last hold to go wakes the waiters.
 */
#include "cloud/registration_fence.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <map>
#include <utility>

namespace lunvik::cloud {
namespace {

class Released : public QObject {
    Q_OBJECT
signals:
    void released();
};

// UI thread only, like every screen.
std::map<const DatabaseService*, int>& holds() {
    static std::map<const DatabaseService*, int> counts;
    return counts;
}

Released& notifier() {
    static auto* const object = new Released; // lives as long as the program
    return *object;
}

} // namespace

RegistrationFence::Hold::Hold(const DatabaseService* db) : _db(db) {
    ++holds()[_db];
}

// The source is left null, so its destructor does not count the same hold down twice.
RegistrationFence::Hold::Hold(Hold&& other) noexcept : _db(std::exchange(other._db, nullptr)) {}

RegistrationFence::Hold::~Hold() {
    if (!_db) {
        return;
    }
    auto it = holds().find(_db);
    if (it != holds().end() && --it->second <= 0) {
        // Erased before the signal, so a waiter that checks again finds the entry gone.
        holds().erase(it);
        emit notifier().released();
    }
}

RegistrationFence::Hold RegistrationFence::hold(const DatabaseService& db) {
    return Hold(&db);
}

QCoro::Task<> RegistrationFence::cleared(const DatabaseService* db) {
    // The signal is shared by all databases, so each waiter checks its own again.
    while (holds().contains(db)) {
        co_await qCoro(&notifier(), &Released::released);
    }
}

} // namespace lunvik::cloud

#include "registration_fence.moc"
