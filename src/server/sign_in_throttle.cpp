#include "server/sign_in_throttle.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace lunvik::server {
namespace {

// Enough for any sane configuration; the limits themselves bound the per-key history further.
constexpr int kMaxFailuresKept = 1024;
constexpr std::size_t kMaxKeys = 100'000;
constexpr unsigned kSweepEveryFailures = 1024;

} // namespace

Throttle::Verdict Throttle::admit(const std::string& emailKey, const std::string& address,
                                  Clock::time_point now) {
    std::lock_guard lock(_mutex);
    Verdict verdict;
    Entry& email = entryFor(_byEmail, emailKey, now);
    Entry& byAddress = entryFor(_byAddress, address, now);
    const int emailAttempts = static_cast<int>(email.failures.size()) + email.inFlight;
    const int addressAttempts = static_cast<int>(byAddress.failures.size()) + byAddress.inFlight;
    if (now < email.lockedUntil || now < byAddress.lockedUntil ||
        emailAttempts >= std::max(1, _options.refuseAfter) ||
        addressAttempts >= std::max(1, _options.refuseAfterPerAddress)) {
        verdict.refused = true;
        return verdict;
    }
    if (emailAttempts >= _options.slowAfter) {
        verdict.delay = delayFor(emailAttempts - _options.slowAfter);
    }
    ++email.inFlight;
    ++byAddress.inFlight;
    return verdict;
}

void Throttle::finished(const std::string& emailKey, const std::string& address, Outcome outcome,
                        Clock::time_point now) {
    std::lock_guard lock(_mutex);
    Entry& email = entryFor(_byEmail, emailKey, now);
    Entry& byAddress = entryFor(_byAddress, address, now);
    email.inFlight = std::max(0, email.inFlight - 1);
    byAddress.inFlight = std::max(0, byAddress.inFlight - 1);
    if (outcome == Outcome::WrongGuess) {
        if (++_failuresSinceSweep >= kSweepEveryFailures) {
            _failuresSinceSweep = 0;
            sweep(_byEmail, now);
            sweep(_byAddress, now);
        }
        // A lockout of the e-mail replaces the failures that caused it: once it ends, counting
        // starts afresh (else one wrong guess would lock the owner out again at once).
        record(_byEmail, emailKey, _options.refuseAfter, now, true);
        record(_byAddress, address, _options.refuseAfterPerAddress, now, false);
    } else if (outcome == Outcome::SignedIn) {
        email.failures.clear();
    }
}

void Throttle::prune(Entry& entry, Clock::time_point now) const {
    auto live = std::find_if(entry.failures.begin(), entry.failures.end(),
                             [&](auto t) { return now - t < _options.window; });
    entry.failures.erase(entry.failures.begin(), live);
}

bool Throttle::expired(Entry& entry, Clock::time_point now) const {
    prune(entry, now);
    return entry.failures.empty() && now >= entry.lockedUntil && entry.inFlight == 0;
}

void Throttle::sweep(Table& table, Clock::time_point now) const {
    for (auto it = table.begin(); it != table.end();) {
        it = expired(it->second, now) ? table.erase(it) : std::next(it);
    }
}

// The entry of `key`, made when there is none (the table stays bounded).
Throttle::Entry& Throttle::entryFor(Table& table, const std::string& key, Clock::time_point now) {
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() >= kMaxKeys) {
            sweep(table, now);
        }
        if (table.size() >= kMaxKeys) {
            // Still full: forget the key whose last failure is oldest.
            auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
            table.erase(oldest);
        }
        it = table.emplace(key, Entry{}).first;
    }
    prune(it->second, now);
    return it->second;
}

void Throttle::record(Table& table, const std::string& key, int limit, Clock::time_point now,
                      bool clearOnLock) {
    Entry& entry = entryFor(table, key, now);
    entry.failures.push_back(now);
    entry.lastFailure = now;
    // Only the latest `limit` failures matter, for the lockout and for the delay before it.
    auto keep = static_cast<std::size_t>(std::clamp(limit, 1, kMaxFailuresKept));
    if (entry.failures.size() > keep) {
        entry.failures.erase(entry.failures.begin(),
                             entry.failures.end() - static_cast<std::ptrdiff_t>(keep));
    }
    if (limit <= 0 || entry.failures.size() >= keep) {
        entry.lockedUntil = now + _options.lockout;
        if (clearOnLock) {
            entry.failures.clear();
        }
    }
}

std::chrono::milliseconds Throttle::delayFor(int steps) const {
    std::chrono::milliseconds delay{250};
    for (int i = 0; i < steps && delay < _options.maxDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, _options.maxDelay);
}

void SignInAttempt::finish() {
    // Only the first call reports, so a place is freed once. `outcome` is read at that moment and
    // has to be set before.
    if (!std::exchange(_finished, true)) {
        _throttle.finished(_emailKey, _address, outcome, Throttle::Clock::now());
    }
}

} // namespace lunvik::server
