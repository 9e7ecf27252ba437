// What the side-by-side benchmarks share: the load shapes both systems are given, what each run
// reports, and the CPU time a server process (or a server's process tree) has used, from /proc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace lunvik::bench {

// User plus system time of one process, all its threads, in seconds; -1 when it cannot be read.
inline double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces: count fields after its closing one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The parent process of `pid`, or -1.
inline pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long long parent = -1;
    fields >> state >> parent;
    return static_cast<pid_t>(parent);
}

// CPU time of `root` and of its live children (a PostgreSQL server's backends, writers and
// checkpointer). Children that already exited are not counted, so sample while the load runs.
inline double processTreeCpuSeconds(pid_t root) {
    double total = std::max(0.0, processCpuSeconds(root));
    std::ifstream list("/proc/" + std::to_string(root) + "/task/" + std::to_string(root) + "/children");
    long long child = 0;
    while (list >> child) {
        total += processTreeCpuSeconds(static_cast<pid_t>(child));
    }
    return total;
}

struct Latency {
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
    std::size_t samples = 0;
};

// Sorts `ns` (nanoseconds) in place.
inline Latency summarize(std::vector<std::int64_t>& ns) {
    Latency l;
    if (ns.empty()) {
        return l;
    }
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        const auto i = std::min(ns.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ns.size())));
        return static_cast<double>(ns[i]) / 1e6;
    };
    l.p50Ms = at(0.50);
    l.p99Ms = at(0.99);
    l.maxMs = static_cast<double>(ns.back()) / 1e6;
    l.samples = ns.size();
    return l;
}

// The throughput preset's shape: `senders` connections, each keeping `outstanding` commits of one
// message in flight, for `seconds`.
struct DurableShape {
    int senders = 8;
    int outstanding = 32;
    int seconds = 10;
};

struct DurableResult {
    std::string system;     // "lunvik", "postgresql"
    std::string durability; // one line: when an add is acknowledged
    std::string skipped;    // non-empty: the peer did not run, and why
    long acknowledged = 0;  // within the window
    double seconds = 0;     // the window
    double addsPerSecond = 0;
    Latency commit;
    double serverCpuSeconds = 0; // within the window
    [[nodiscard]] double serverCpuMicrosPerAdd() const {
        return acknowledged > 0 ? 1e6 * serverCpuSeconds / static_cast<double>(acknowledged) : 0;
    }
};

// The fan-out preset's shape: `senders` publish `payloadBytes`-sized messages at `rate` in total,
// each delivered to all `listeners`, for `seconds`.
struct FanoutShape {
    int senders = 4;
    int listeners = 200;
    double rate = 1000; // messages per second, all senders together
    int seconds = 10;
    std::size_t payloadBytes = 400;
};

struct FanoutResult {
    std::string system;     // "lunvik", "nats-core", "jetstream"
    std::string durability; // one line
    std::string skipped;
    long sent = 0;      // within the window
    long delivered = 0; // of those, to listeners, after a bounded drain
    long expected = 0;  // sent × listeners
    double seconds = 0;
    Latency delivery; // send to listener
    double serverCpuSeconds = 0;
    [[nodiscard]] double serverCpuMicrosPerDelivery() const {
        return delivered > 0 ? 1e6 * serverCpuSeconds / static_cast<double>(delivered) : 0;
    }
    // Kept up: everything arrived and the tail stayed under the saturation line.
    [[nodiscard]] bool sustained() const {
        return skipped.empty() && expected > 0 && delivered >= expected && delivery.p99Ms <= 100.0;
    }
};

} // namespace lunvik::bench
