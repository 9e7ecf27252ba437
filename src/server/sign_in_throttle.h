// Sign-in throttling per e-mail and per client address: replies slow down after a few failures and
// attempts are refused for a while after many. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace lunvik::server {

struct ThrottleOptions {
    int slowAfter = 3;    // failures before replies to further attempts are delayed
    int refuseAfter = 10; // failures within `window` before attempts are refused outright
    int refuseAfterPerAddress = 50;
    std::chrono::seconds window{15 * 60};
    std::chrono::seconds lockout{15 * 60};
    std::chrono::milliseconds maxDelay{4000};
};

class Throttle {
public:
    using Clock = std::chrono::steady_clock;

    explicit Throttle(ThrottleOptions options) : _options(options) {}

    struct Verdict {
        bool refused = false;
        std::chrono::milliseconds delay{0};
    };

    // Admits an attempt or refuses it. An admitted attempt counts as in flight until finished(): the
    // guesses being checked count towards the limit, so that no more than it are ever checked, also
    // when many arrive at once.
    [[nodiscard]] Verdict admit(const std::string& emailKey, const std::string& address,
                                Clock::time_point now);

    enum class Outcome { WrongGuess, SignedIn, NotChecked };

    // The end of an admitted attempt.
    void finished(const std::string& emailKey, const std::string& address, Outcome outcome,
                  Clock::time_point now);

private:
    struct Entry {
        std::vector<Clock::time_point> failures; // oldest first, all within the window; a few at most
        Clock::time_point lockedUntil{};
        Clock::time_point lastFailure{};
        int inFlight = 0; // admitted attempts not finished yet
    };
    using Table = std::unordered_map<std::string, Entry>;

    void prune(Entry& entry, Clock::time_point now) const;
    [[nodiscard]] bool expired(Entry& entry, Clock::time_point now) const;
    void sweep(Table& table, Clock::time_point now) const;
    Entry& entryFor(Table& table, const std::string& key, Clock::time_point now);
    void record(Table& table, const std::string& key, int limit, Clock::time_point now, bool clearOnLock);
    [[nodiscard]] std::chrono::milliseconds delayFor(int steps) const;

    ThrottleOptions _options;
    std::mutex _mutex;
    Table _byEmail;
    Table _byAddress;
    unsigned _failuresSinceSweep = 0;
};

// An admitted sign-in attempt. Finished before its reply goes out, so that the caller's next attempt
// sees it counted; or when it goes, should its job never run (a full queue).
class SignInAttempt {
public:
    SignInAttempt(Throttle& throttle, std::string emailKey, std::string address)
        : _throttle(throttle), _emailKey(std::move(emailKey)), _address(std::move(address)) {}
    SignInAttempt(const SignInAttempt&) = delete;
    SignInAttempt& operator=(const SignInAttempt&) = delete;
    ~SignInAttempt() { finish(); }

    void finish();

    Throttle::Outcome outcome = Throttle::Outcome::NotChecked;

private:
    Throttle& _throttle;
    std::string _emailKey;
    std::string _address;
    bool _finished = false;
};

} // namespace lunvik::server
