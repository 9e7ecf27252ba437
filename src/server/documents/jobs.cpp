#include "server/documents/jobs.h"

#include <algorithm>

namespace lunvik::server {

void JobQueue::push(Job job) {
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void JobQueue::pushRemote(CommitNotice notice) {
    {
        std::lock_guard lock(_mutex);
        if (_stopping) {
            return;
        }
        _jobs.push_back(RemoteJob{std::move(notice)});
    }
    _wake.notify_one();
}

void JobQueue::pushSynced(SyncResult result) {
    {
        std::lock_guard lock(_mutex);
        _synced.push_back(result);
    }
    _wake.notify_one();
}

void JobQueue::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
}

JobQueue::Took JobQueue::take(std::vector<Job>& jobs, std::vector<SyncResult>& synced,
                              std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lock(_mutex);
    const auto ready = [this] { return _stopping || !_jobs.empty() || !_synced.empty(); };
    if (wait) {
        _wake.wait_for(lock, *wait, ready);
    } else {
        _wake.wait(lock, ready);
    }
    if (_jobs.empty() && _synced.empty()) {
        return _stopping ? Took::Stopped : Took::Idle;
    }
    jobs.assign(std::make_move_iterator(_jobs.begin()), std::make_move_iterator(_jobs.end()));
    _jobs.clear();
    synced.swap(_synced);
    return Took::Work;
}

bool JobQueue::empty() {
    std::lock_guard lock(_mutex);
    return _jobs.empty() && _synced.empty();
}

void JobQueue::takeSynced(std::vector<SyncResult>& synced) {
    std::lock_guard lock(_mutex);
    synced.swap(_synced);
}

void JobQueue::awaitSynced(std::vector<SyncResult>& synced) {
    std::unique_lock lock(_mutex);
    _wake.wait(lock, [this] { return !_synced.empty(); });
    synced.swap(_synced);
}

bool JobQueue::takeRemote(std::chrono::steady_clock::time_point deadline, std::vector<CommitNotice>& out) {
    std::unique_lock lock(_mutex);
    const auto remote = [this] {
        return _stopping || std::any_of(_jobs.begin(), _jobs.end(), [](const Job& job) {
                   return std::holds_alternative<RemoteJob>(job);
               });
    };
    if (!_wake.wait_until(lock, deadline, remote) || _stopping) {
        return false;
    }
    for (Job& job : _jobs) {
        if (auto* r = std::get_if<RemoteJob>(&job)) {
            out.push_back(std::move(r->notice));
            job = DoneJob{};
        }
    }
    return true;
}

} // namespace lunvik::server
