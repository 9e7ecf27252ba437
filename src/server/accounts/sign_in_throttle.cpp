#include "server/accounts/sign_in_throttle.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace lunvik::server {
namespace {

// Enough for any sane configuration; the limits themselves bound the per-key history further.
constexpr int kMaxFailuresKept = 1024;
constexpr std::size_t kMaxKeys = 100'000;
constexpr unsigned kSweepEveryFailures = 1024;
// Past the threshold the wait doubles with each failure, so this many more reach any maximum.
constexpr int kAddressFailuresPastThreshold = 32;
constexpr std::chrono::milliseconds kFirstDelay{250};

} // namespace

Throttle::Verdict Throttle::judge(const ThrottleOptions& options, const Counts& counts) {
    Verdict verdict;
    const int emailAttempts = counts.emailFailures + counts.emailInFlight;
    if (counts.emailLocked || emailAttempts >= std::max(1, options.refuseAfter)) {
        verdict.refused = true;
        return verdict;
    }
    if (counts.addressFailures >= std::max(0, options.addressSlowAfter)) {
        if (counts.addressInFlight >= std::max(1, options.addressInFlight)) {
            verdict.busy = true;
            return verdict;
        }
        // Attempts already waiting count too, so that guesses sent together do not share one wait.
        verdict.wait = delayFor(counts.addressFailures + counts.addressInFlight - std::max(0, options.addressSlowAfter),
                                options.addressMaxDelay);
    }
    if (emailAttempts >= options.slowAfter) {
        verdict.delay = delayFor(emailAttempts - options.slowAfter, options.maxDelay);
    }
    return verdict;
}

bool Throttle::locksOut(const ThrottleOptions& options, int failures) {
    return options.refuseAfter <= 0 || failures >= std::clamp(options.refuseAfter, 1, kMaxFailuresKept);
}

Throttle::Verdict Throttle::admit(const std::string& emailKey, const std::string& address,
                                  Clock::time_point now) {
    std::lock_guard lock(_mutex);
    Entry& email = entryFor(_byEmail, emailKey, _options.window, now);
    Entry& byAddress = entryFor(_byAddress, address, _options.addressWindow, now);
    const Verdict verdict = judge(_options, {static_cast<int>(email.failures.size()), email.inFlight,
                                             now < email.lockedUntil, static_cast<int>(byAddress.failures.size()),
                                             byAddress.inFlight});
    if (!verdict.refused && !verdict.busy) {
        ++email.inFlight;
        ++byAddress.inFlight;
    }
    return verdict;
}

void Throttle::finished(const std::string& emailKey, const std::string& address, Outcome outcome,
                        Clock::time_point now) {
    std::lock_guard lock(_mutex);
    Entry& email = entryFor(_byEmail, emailKey, _options.window, now);
    Entry& byAddress = entryFor(_byAddress, address, _options.addressWindow, now);
    email.inFlight = std::max(0, email.inFlight - 1);
    byAddress.inFlight = std::max(0, byAddress.inFlight - 1);
    if (outcome == Outcome::WrongGuess) {
        if (++_failuresSinceSweep >= kSweepEveryFailures) {
            _failuresSinceSweep = 0;
            sweep(_byEmail, _options.window, now);
            sweep(_byAddress, _options.addressWindow, now);
        }
        recordEmailFailure(emailKey, now);
        recordAddressFailure(address, now);
    } else if (outcome == Outcome::SignedIn) {
        // Only the e-mail's count: one account of a guesser's own must not clear its address.
        email.failures.clear();
    }
}

void Throttle::prune(Entry& entry, std::chrono::seconds window, Clock::time_point now) const {
    auto live =
        std::find_if(entry.failures.begin(), entry.failures.end(), [&](auto t) { return now - t < window; });
    entry.failures.erase(entry.failures.begin(), live);
}

bool Throttle::expired(Entry& entry, std::chrono::seconds window, Clock::time_point now) const {
    prune(entry, window, now);
    return entry.failures.empty() && now >= entry.lockedUntil && entry.inFlight == 0;
}

void Throttle::sweep(Table& table, std::chrono::seconds window, Clock::time_point now) const {
    for (auto it = table.begin(); it != table.end();) {
        it = expired(it->second, window, now) ? table.erase(it) : std::next(it);
    }
}

// The entry of `key`, made when there is none (the table stays bounded).
Throttle::Entry& Throttle::entryFor(Table& table, const std::string& key, std::chrono::seconds window,
                                    Clock::time_point now) {
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() >= kMaxKeys) {
            sweep(table, window, now);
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
    prune(it->second, window, now);
    return it->second;
}

namespace {

template <class Failures> void keepLatest(Failures& failures, std::size_t keep) {
    if (failures.size() > keep) {
        failures.erase(failures.begin(), failures.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

} // namespace

void Throttle::recordEmailFailure(const std::string& key, Clock::time_point now) {
    Entry& entry = entryFor(_byEmail, key, _options.window, now);
    entry.failures.push_back(now);
    entry.lastFailure = now;
    // Only the latest `refuseAfter` failures matter, for the lockout and for the delay before it.
    const auto keep = static_cast<std::size_t>(std::clamp(_options.refuseAfter, 1, kMaxFailuresKept));
    keepLatest(entry.failures, keep);
    if (locksOut(_options, static_cast<int>(entry.failures.size()))) {
        entry.lockedUntil = now + _options.lockout;
        // The lockout replaces the failures that caused it: once it ends, counting starts afresh
        // (else one wrong guess would lock the owner out again at once).
        entry.failures.clear();
    }
}

void Throttle::recordAddressFailure(const std::string& key, Clock::time_point now) {
    Entry& entry = entryFor(_byAddress, key, _options.addressWindow, now);
    entry.failures.push_back(now);
    entry.lastFailure = now;
    keepLatest(entry.failures, static_cast<std::size_t>(std::clamp(std::max(0, _options.addressSlowAfter) +
                                                                       kAddressFailuresPastThreshold,
                                                                   1, kMaxFailuresKept)));
}

std::chrono::milliseconds Throttle::delayFor(int steps, std::chrono::milliseconds max) {
    std::chrono::milliseconds delay = kFirstDelay;
    for (int i = 0; i < steps && delay < max; ++i) {
        delay *= 2;
    }
    return std::max(std::chrono::milliseconds(0), std::min(delay, max));
}

void SignInAttempt::finish() {
    if (!std::exchange(_finished, true)) {
        _throttle.finished(_emailKey, _address, outcome, Throttle::Clock::now());
    }
}

bool SignUpThrottle::admit(const std::string& address, Clock::time_point now) {
    if (_limit <= 0) {
        return true;
    }
    std::lock_guard lock(_mutex);
    if (++_admittedSinceSweep >= kSweepEveryFailures || _byAddress.size() >= kMaxKeys) {
        _admittedSinceSweep = 0;
        sweep(now);
    }
    if (_byAddress.size() >= kMaxKeys && _byAddress.find(address) == _byAddress.end()) {
        // That many addresses signed up within the window: a new one is refused rather than let
        // through uncounted.
        return false;
    }
    auto& times = _byAddress[address];
    while (!times.empty() && now - times.front() >= _window) {
        times.pop_front();
    }
    if (static_cast<int>(times.size()) >= _limit) {
        return false;
    }
    times.push_back(now);
    return true;
}

void SignUpThrottle::sweep(Clock::time_point now) {
    for (auto it = _byAddress.begin(); it != _byAddress.end();) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= _window) {
            times.pop_front();
        }
        it = times.empty() ? _byAddress.erase(it) : std::next(it);
    }
}

} // namespace lunvik::server
