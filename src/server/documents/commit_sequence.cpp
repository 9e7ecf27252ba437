#include "server/documents/commit_sequence.h"

#include "server/base/log.h"
#include "server/base/metrics.h"

#include <algorithm>

namespace lunvik::server {

CommitSequence::CommitSequence(Store& store, Bus& bus, LiveViews& views, JobQueue& queue,
                               std::chrono::milliseconds gapWait, std::uint64_t applied)
    : _store(store), _bus(bus), _views(views), _queue(queue), _gapWait(gapWait), _peers(bus.hasPeers()),
      _applied(applied) {}

void CommitSequence::start() {
    _bus.start([queue = &_queue](CommitNotice notice) { queue->pushRemote(std::move(notice)); });
}

std::optional<std::chrono::milliseconds> CommitSequence::lookEvery() const {
    if (!_peers) {
        return std::nullopt;
    }
    // Woken now and then to look for commits the bus did not bring.
    return std::max(_gapWait / 4, std::chrono::milliseconds(10));
}

void CommitSequence::own(CommitNotice notice, std::function<void()> then) {
    _bus.publish(notice);
    if (_pending.empty() && notice.seq == _applied + 1) {
        // The common case, and always in one process: next in line, nothing to wait for.
        _views.publish(notice.updates, notice.texts, notice.seq);
        _applied = notice.seq;
        then();
        return;
    }
    deliver(std::move(notice), std::move(then));
}

void CommitSequence::once(std::uint64_t seq, std::function<void()> then) {
    if (auto it = _pending.find(seq); it != _pending.end()) {
        it->second.then.emplace_back(std::move(then));
    } else {
        then();
    }
}

void CommitSequence::skip(std::uint64_t seq) {
    _applied = std::max(_applied, seq);
}

void CommitSequence::endGroup() {
    _bus.flush(); // the group's notices, together
    drainPending();
}

void CommitSequence::deliver(CommitNotice notice, std::function<void()> then) {
    if (notice.seq <= _applied) {
        if (then) {
            then(); // had already, or read again from the store since
        }
        return;
    }
    auto [it, fresh] = _pending.try_emplace(notice.seq);
    if (fresh) {
        it->second.notice = std::move(notice);
    }
    if (then) {
        it->second.then.push_back(std::move(then));
    }
    drainPending();
}

void CommitSequence::drainPending() {
    while (!_pending.empty() && _pending.begin()->first <= _applied + 1) {
        auto node = _pending.extract(_pending.begin());
        Pending& next = node.mapped();
        if (node.key() == _applied + 1) {
            _views.publish(next.notice.updates, next.notice.texts, next.notice.seq);
            _applied = next.notice.seq;
        }
        for (auto& then : next.then) {
            then();
        }
    }
    if (_pending.empty()) {
        _gapSince.reset();
    }
}

void CommitSequence::takeRemoteFirst(std::vector<Job>& jobs) {
    if (!_peers) {
        return; // nothing comes from the bus
    }
    for (Job& job : jobs) {
        if (auto* remote = std::get_if<RemoteJob>(&job)) {
            deliver(std::move(remote->notice), {});
            job = DoneJob{};
        }
    }
    std::erase_if(jobs, [](const Job& job) { return std::holds_alternative<DoneJob>(job); });
}

void CommitSequence::catchUp(std::vector<Job>& jobs, std::size_t from) {
    if (!_peers) {
        return; // every commit there is, this instance made and its views have
    }
    std::uint64_t target = 0;
    try {
        target = _store.lastSeq();
    } catch (const std::exception& e) {
        metrics().storeErrors.add();
        log::error(std::string("the store cannot be reached: ") + e.what());
        return; // the read itself fails and says so
    }
    const auto deadline = std::chrono::steady_clock::now() + _gapWait;
    for (std::size_t j = from; j < jobs.size() && _applied < target; ++j) {
        if (auto* remote = std::get_if<RemoteJob>(&jobs[j])) {
            deliver(std::move(remote->notice), {});
            jobs[j] = DoneJob{};
        }
    }
    while (_applied < target) {
        std::vector<CommitNotice> arrived;
        if (!_queue.takeRemote(deadline, arrived)) {
            break;
        }
        for (CommitNotice& notice : arrived) {
            deliver(std::move(notice), {});
        }
    }
    if (_applied < target) {
        try {
            readViewsAgain();
        } catch (const std::exception& e) {
            metrics().storeErrors.add();
            log::error(std::string("views could not be read again: ") + e.what());
        }
    }
}

// A commit that the bus lost stays missing: after a while the views are read again from the store,
// which has every commit. The store is asked too, for a loss with nothing after it.
bool CommitSequence::watchForGaps() {
    if (!_peers) {
        return false;
    }
    bool answered = false;
    const auto at = std::chrono::steady_clock::now();
    bool behind = !_pending.empty();
    if (!behind) {
        if (!_gapSince && at - _lastPoll < _gapWait) {
            return false;
        }
        _lastPoll = at;
        try {
            behind = _store.lastSeq() > _applied;
            _storeReachable = true;
            answered = true;
        } catch (const std::exception& e) {
            metrics().storeErrors.add();
            if (_storeReachable.exchange(false)) {
                log::error(std::string("the store cannot be reached: ") + e.what());
            }
            return false;
        }
    }
    if (!behind) {
        _gapSince.reset();
        return answered;
    }
    if (!_gapSince) {
        _gapSince = at;
        return answered;
    }
    if (at - *_gapSince >= _gapWait) {
        try {
            readViewsAgain();
        } catch (const std::exception& e) {
            metrics().storeErrors.add();
            log::error(std::string("views could not be read again: ") + e.what());
        }
        _gapSince.reset();
    }
    return answered;
}

void CommitSequence::readViewsAgain() {
    const std::uint64_t upTo = _store.lastSeq();
    const std::uint64_t had = _applied;
    metrics().busGaps.add();
    _views.refreshAll(upTo);
    _applied = std::max(_applied, upTo);
    log::warn("commits " + std::to_string(had + 1) + " to " + std::to_string(upTo) +
              " did not come on the bus: the live queries were read again from the store");
    drainPending();
}

} // namespace lunvik::server
