// What the side-by-side benchmarks share: the load shapes both systems are given, what each run
// reports, and the CPU time a server process (or a server's process tree) has used, from /proc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace lunvik::bench {

// The fields of /proc/<pid>/stat after the command name (which is in parentheses and may hold
// spaces), so that [0] is field 3, the state; empty when the process is gone.
inline std::vector<std::string> statFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(close + 2));
    for (std::string field; rest >> field;) {
        fields.push_back(std::move(field));
    }
    return fields;
}

// User plus system time of one process, all its threads, in seconds; -1 when it cannot be read.
inline double processCpuSeconds(pid_t pid) {
    const std::vector<std::string> fields = statFields(pid);
    if (fields.size() < 13) {
        return -1;
    }
    const long long ticks = std::stoll(fields[11]) + std::stoll(fields[12]); // utime, stime
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

// Keeps every thread of `root`, and of its live children, on `cpus` (as `taskset -a -p` does); what
// they start later inherits it. Returns false when one could not be moved.
inline bool pinProcessTree(pid_t root, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    bool all = true;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(root) + "/task";
    for (auto it = std::filesystem::directory_iterator(tasks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        all &= ::sched_setaffinity(std::stoi(it->path().filename().string()), sizeof set, &set) == 0;
    }
    std::ifstream list(tasks / std::to_string(root) / "children");
    long long child = 0;
    while (list >> child) {
        all &= pinProcessTree(static_cast<pid_t>(child), cpus);
    }
    return all;
}

// "0,1" for {0, 1}.
inline std::string cpuList(const std::vector<int>& cpus) {
    std::string text;
    for (int cpu : cpus) {
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    }
    return text;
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
    // Message ids that grow with time instead of random ones (which is what clients make): every
    // add lands at the end of the id index, the cheapest a B-tree insert can be. A ceiling for
    // any storage layout, not a shape the product sees.
    bool orderedIds = false;
    // When not empty, the server (and what it forks) runs on these CPUs only.
    std::vector<int> cpus;
};

// 20-character message ids of one sender, each sorting after the one before: the clock in
// nanoseconds (one more than the last when it has not moved), zero-padded, and the sender's digit.
class OrderedIds {
public:
    explicit OrderedIds(int sender) : _sender(sender % 10) {}
    std::string next(std::int64_t clockNs) {
        _last = std::max(clockNs, _last + 1);
        char id[32];
        std::snprintf(id, sizeof id, "%019lld%d", static_cast<long long>(_last), _sender);
        return id;
    }

private:
    int _sender;
    std::int64_t _last = 0;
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
    std::vector<std::string> lunvikArgs; // flags of the lunvik-cloud a run starts (`--threads 2`)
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
    // Kept up at `rate`: the senders sent it (not held back by their commits in flight),
    // everything arrived and the tail stayed under the saturation line.
    [[nodiscard]] bool sustained(double rate) const {
        return skipped.empty() && expected > 0 && delivered >= expected && delivery.p99Ms <= 100.0 &&
               static_cast<double>(sent) >= 0.9 * rate * seconds;
    }
};

} // namespace lunvik::bench
