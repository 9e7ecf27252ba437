// What the abuse bench watches while an attack runs: the server's resident memory, a bystander's
// commit latency, and a victim's device counting the pushes it gets.
#pragma once

#include "support/server_process.h"
#include "support/ws_client.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace lunvik::bench::abuse {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server's VmRSS in MiB (-1 when it is gone).
[[nodiscard]] double rssMiB(pid_t pid);

// Samples VmRSS every 20 ms between start() and stop() and keeps the peak.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : _pid(pid) {}
    ~RssSampler() { stop(); }
    void start();
    void stop();
    [[nodiscard]] double peakMiB() const { return _peak; }

private:
    pid_t _pid;
    std::atomic<bool> _running{false};
    std::atomic<double> _peak{0};
    std::thread _thread;
};

// Signs up on `client`, waiting out a sign-up throttle (up to a minute) rather than failing.
test::Account signUpPatiently(test::WsClient& client, const std::string& prefix);

// Signed-in people, each on a connection of their own, committing small messages into "Oyun" at a
// steady pace between them, each within the default per-account commit rate (its own refusals
// would hold its connection and show as latency that no attack caused). Latency counts from when
// a commit was due, not from when it went out, and a reply late by several periods also counts the
// sends it held up (as the ones due meanwhile would have waited), so a stalled server shows in the
// figures rather than slowing the probe down. Samples fall into numbered phases: 0 a warm-up (the
// first commits of a new server), then each nextPhase() call.
class Bystander {
public:
    Bystander(const test::ServerProcess& server, double perSecond);
    ~Bystander() { stop(); }
    void start();
    void nextPhase(); // commits due from now on belong to the next phase
    // Waits (up to a minute) until no commit of an earlier phase is in flight, so that a phase that
    // ends before an attack holds no commit the attack delayed.
    void settle() const;
    [[nodiscard]] int phase() const { return _phase; }
    void stop(); // waits for the commit in flight

    // Latencies of the phases in [first, last], in ms.
    [[nodiscard]] std::vector<double> samples(int first, int last = 1 << 30) const;
    [[nodiscard]] int refused() const { return _refused; }
    [[nodiscard]] std::string lost() const; // why it stopped early, "" while fine

private:
    static constexpr auto kCommitTimeout = 60s;
    void run();
    void record(int phase, double latency, double periodMs); // under _mutex

    static constexpr double kPerAccountPerSecond = 25; // half the default --account-commits-per-second
    std::vector<test::WsClient> _clients;
    std::vector<test::Account> _accounts;
    Clock::duration _period;
    std::atomic<bool> _running{false};
    std::atomic<int> _phase{0};
    std::atomic<int> _inFlight{-1}; // the phase of the commit in flight, -1 when none
    std::atomic<int> _refused{0};
    mutable std::mutex _mutex;
    std::vector<std::vector<double>> _phases;
    std::string _lost;
    std::thread _thread;
};

// A victim's device: an account signed in on its own connection that registered a push installation
// and lists its token in its profile, as the client does. Counts every push that reaches it.
class VictimDevice {
public:
    explicit VictimDevice(const test::ServerProcess& server);
    ~VictimDevice() { stop(); }
    void start();
    void stop();
    [[nodiscard]] const std::string& token() const { return _token; }
    [[nodiscard]] const test::Account& account() const { return _account; }
    [[nodiscard]] std::size_t pushes() const { return _pushes; }
    // The last notice body seen (cut to 60 bytes), "" when none.
    [[nodiscard]] std::string lastBody() const;

private:
    test::WsClient _client;
    test::Account _account;
    std::string _token;
    std::atomic<bool> _running{false};
    std::atomic<std::size_t> _pushes{0};
    mutable std::mutex _mutex;
    std::string _lastBody;
    std::thread _thread;
};

} // namespace lunvik::bench::abuse
