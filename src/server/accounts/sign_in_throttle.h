// Throttling of the account operations a guesser or a flood would repeat: sign-in per e-mail (slowed
// replies, then refusal for a while) and per client address (a growing wait, never a refusal of
// everyone behind it), and sign-up per client address. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace lunvik::server {

struct ThrottleOptions {
    int slowAfter = 3;    // failures of one e-mail before replies to further attempts are delayed
    int refuseAfter = 10; // failures of one e-mail within `window` before its attempts are refused
    std::chrono::seconds window{15 * 60};
    std::chrono::seconds lockout{15 * 60};
    std::chrono::milliseconds maxDelay{4000};

    // One address may be shared by many people (NAT, a proxy), so it is never locked out: past
    // `addressSlowAfter` failures within `addressWindow`, each attempt from it waits before it is
    // checked (a delay that grows with the failures, up to `addressMaxDelay`), and at most
    // `addressInFlight` of its attempts wait or are checked at once.
    int addressSlowAfter = 10;
    std::chrono::milliseconds addressMaxDelay{4000};
    int addressInFlight = 4;
    std::chrono::seconds addressWindow{15 * 60};
};

class Throttle {
public:
    using Clock = std::chrono::steady_clock;

    explicit Throttle(ThrottleOptions options) : _options(options) {}

    struct Verdict {
        bool refused = false;               // the e-mail is locked out
        bool busy = false;                  // the address has as many attempts waiting or in flight as it may
        std::chrono::milliseconds wait{0};  // before the guess is checked (per address)
        std::chrono::milliseconds delay{0}; // from the attempt to its reply (per e-mail)
    };

    // Admits an attempt or refuses it. An admitted attempt counts as in flight until finished(): the
    // guesses being checked count towards the limit, so that no more than it are ever checked, also
    // when many arrive at once.
    [[nodiscard]] Verdict admit(const std::string& emailKey, const std::string& address,
                                Clock::time_point now);

    enum class Outcome { WrongGuess, SignedIn, NotChecked };

    // What admit() decides from the counts, for a throttle that keeps them elsewhere (PostgreSQL):
    // failures within their windows, attempts admitted and not finished.
    struct Counts {
        int emailFailures = 0;
        int emailInFlight = 0;
        bool emailLocked = false;
        int addressFailures = 0;
        int addressInFlight = 0;
    };
    [[nodiscard]] static Verdict judge(const ThrottleOptions& options, const Counts& counts);
    // Whether an e-mail with this many failures within the window (the newest included) is locked out.
    [[nodiscard]] static bool locksOut(const ThrottleOptions& options, int failures);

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

    void prune(Entry& entry, std::chrono::seconds window, Clock::time_point now) const;
    [[nodiscard]] bool expired(Entry& entry, std::chrono::seconds window, Clock::time_point now) const;
    void sweep(Table& table, std::chrono::seconds window, Clock::time_point now) const;
    Entry& entryFor(Table& table, const std::string& key, std::chrono::seconds window, Clock::time_point now);
    void recordEmailFailure(const std::string& key, Clock::time_point now);
    void recordAddressFailure(const std::string& key, Clock::time_point now);
    [[nodiscard]] static std::chrono::milliseconds delayFor(int steps, std::chrono::milliseconds max);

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

// At most `limit` sign-ups from one address within `window` (each attempt counts, taken or not:
// each costs a password hash). A limit of 0 or less turns it off.
class SignUpThrottle {
public:
    using Clock = std::chrono::steady_clock;

    SignUpThrottle(int limit, std::chrono::seconds window) : _limit(limit), _window(window) {}

    // Counts the attempt when it is admitted.
    [[nodiscard]] bool admit(const std::string& address, Clock::time_point now);

private:
    void sweep(Clock::time_point now);

    int _limit;
    std::chrono::seconds _window;
    std::mutex _mutex;
    std::unordered_map<std::string, std::deque<Clock::time_point>> _byAddress; // oldest first
    unsigned _admittedSinceSweep = 0;
};

} // namespace lunvik::server
