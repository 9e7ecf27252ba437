#include "server/session/account_rates.h"

#include <algorithm>

namespace lunvik::server {
namespace {

// Accounts whose buckets are full again are forgotten this often: they would start full anyway.
constexpr auto kSweepEvery = std::chrono::seconds(60);

} // namespace

AccountRates::AccountRates(AccountRateOptions options) : _options(std::move(options)) {
    const bool bounded =
        _options.commitsPerSecond > 0 || _options.bytesPerSecond > 0 || _options.listensPerSecond > 0;
    if (bounded && _options.share->peers()) {
        _shared = true;
        _options.share->start([this] { return takeAdmitted(); },
                              [this](const std::string& uid, const RateTaken& taken) { charge(uid, taken); });
    }
}

AccountRates::~AccountRates() {
    if (_shared) {
        _options.share->stop(); // nothing reaches the buckets once it returns
    }
}

AccountRates::Buckets& AccountRates::refilled(const std::string& uid, Clock::time_point now) {
    auto [it, fresh] = _accounts.try_emplace(uid);
    Buckets& b = it->second;
    if (fresh) {
        b = {_options.commitBurst, _options.bytesBurst, _options.listenBurst, now};
    } else {
        const double seconds = std::chrono::duration<double>(now - b.refilled).count();
        if (seconds > 0) {
            b.commits = std::min(_options.commitBurst, b.commits + seconds * _options.commitsPerSecond);
            b.bytes = std::min(_options.bytesBurst, b.bytes + seconds * _options.bytesPerSecond);
            b.listens = std::min(_options.listenBurst, b.listens + seconds * _options.listensPerSecond);
            b.refilled = now;
        }
    }
    return b;
}

void AccountRates::charge(const std::string& uid, const RateTaken& taken, Clock::time_point now) {
    std::lock_guard lock(_mutex);
    Buckets& b = refilled(uid, now);
    if (_options.commitsPerSecond > 0) {
        b.commits -= taken.commits;
    }
    if (_options.bytesPerSecond > 0) {
        b.bytes -= taken.bytes;
    }
    if (_options.listensPerSecond > 0) {
        b.listens -= taken.listens;
    }
}

RatesTaken AccountRates::takeAdmitted() {
    std::lock_guard lock(_mutex);
    RatesTaken out;
    out.swap(_admitted);
    return out;
}

bool AccountRates::admit(const std::string& uid, std::size_t bytes, Clock::time_point now,
                         Clock::duration* retryAfter) {
    const bool countCommits = _options.commitsPerSecond > 0;
    const bool countBytes = _options.bytesPerSecond > 0;
    if (!countCommits && !countBytes) {
        return true;
    }
    std::lock_guard lock(_mutex);
    if (now - _lastSweep >= kSweepEvery) {
        sweep(now);
    }
    Buckets& b = refilled(uid, now);
    const auto size = static_cast<double>(bytes);
    const bool commitOk = !countCommits || b.commits >= 1;
    const bool bytesOk = !countBytes || b.bytes >= std::min(size, _options.bytesBurst);
    if (!commitOk || !bytesOk) {
        if (retryAfter) {
            double seconds = 0;
            if (!commitOk) {
                seconds = (1 - b.commits) / _options.commitsPerSecond;
            }
            if (!bytesOk) {
                seconds = std::max(seconds,
                                   (std::min(size, _options.bytesBurst) - b.bytes) / _options.bytesPerSecond);
            }
            *retryAfter = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        }
        return false;
    }
    if (countCommits) {
        b.commits -= 1;
    }
    if (countBytes) {
        b.bytes -= size; // may go below zero for one large request: the next ones wait for it
    }
    if (_shared) {
        Taken& taken = _admitted[uid];
        taken.commits += 1;
        taken.bytes += size;
    }
    return true;
}

bool AccountRates::admitListen(const std::string& uid, Clock::time_point now, Clock::duration* retryAfter) {
    if (_options.listensPerSecond <= 0) {
        return true;
    }
    std::lock_guard lock(_mutex);
    if (now - _lastSweep >= kSweepEvery) {
        sweep(now);
    }
    Buckets& b = refilled(uid, now);
    if (b.listens < 1) {
        if (retryAfter) {
            *retryAfter = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>((1 - b.listens) / _options.listensPerSecond));
        }
        return false;
    }
    b.listens -= 1;
    if (_shared) {
        _admitted[uid].listens += 1;
    }
    return true;
}

void AccountRates::sweep(Clock::time_point now) {
    _lastSweep = now;
    std::erase_if(_accounts, [&](const auto& entry) {
        const Buckets& b = entry.second;
        const double seconds = std::chrono::duration<double>(now - b.refilled).count();
        const bool commitsFull = _options.commitsPerSecond <= 0 ||
                                 b.commits + seconds * _options.commitsPerSecond >= _options.commitBurst;
        const bool bytesFull = _options.bytesPerSecond <= 0 ||
                               b.bytes + seconds * _options.bytesPerSecond >= _options.bytesBurst;
        const bool listensFull = _options.listensPerSecond <= 0 ||
                                 b.listens + seconds * _options.listensPerSecond >= _options.listenBurst;
        return commitsFull && bytesFull && listensFull;
    });
}

} // namespace lunvik::server
