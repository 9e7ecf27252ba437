// What an instance counts for GET /metrics: relaxed atomics, bumped on the hot paths without a lock,
// read together only when scraped, and rendered in the Prometheus text format (version 0.0.4).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lunvik::server {

namespace metric {

class Counter {
public:
    void add(std::uint64_t n = 1) { _value.fetch_add(n, std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t value() const { return _value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> _value{0};
};

class Gauge {
public:
    void add(std::int64_t n) { _value.fetch_add(n, std::memory_order_relaxed); }
    void set(std::int64_t n) { _value.store(n, std::memory_order_relaxed); }
    [[nodiscard]] std::int64_t value() const { return _value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> _value{0};
};

// Fixed buckets, in seconds; each observation lands in one slot, summed up as the text is written.
class Histogram {
public:
    static constexpr std::array<double, 14> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,  5,     10};

    void observe(std::chrono::nanoseconds elapsed);

    struct Snapshot {
        std::array<std::uint64_t, kBounds.size() + 1> cumulative{}; // the last is +Inf, also the count
        double sumSeconds = 0;
    };
    [[nodiscard]] Snapshot snapshot() const;

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> _slots{};
    std::atomic<std::uint64_t> _sumNanos{0};
};

enum class CommitResult { Ok, Refused, Failed };

} // namespace metric

struct Metrics {
    metric::Gauge connections; // open WebSocket connections
    metric::Gauge listens;     // live query targets the engine holds
    metric::Gauge outboxBytes; // waiting in every connection's outbox
    metric::Counter commitsOk;
    metric::Counter commitsRefused; // the request's fault: rules, bounds, arguments
    metric::Counter commitsFailed;  // the server's: the store could not save it
    metric::Histogram commitSeconds;
    metric::Counter deliveries; // change frames handed to listeners
    metric::Counter viewReads;  // live query results read from the store
    metric::Counter storeErrors;
    metric::Counter busErrors;
    metric::Counter busGaps;

    // A commit's reply went out; `taken` is when the engine was handed it.
    void commitAnswered(metric::CommitResult result, std::chrono::steady_clock::time_point taken);
};

// The process's one set.
[[nodiscard]] Metrics& metrics();

// What is read from elsewhere as the text is written.
struct MetricsSample {
    std::uint64_t pushQueued = 0;
    std::vector<std::size_t> loopConnections; // by network thread
};

// The whole exposition: HELP and TYPE for each family, ending in a newline.
[[nodiscard]] std::string renderMetrics(const Metrics& m, const MetricsSample& sample);

} // namespace lunvik::server
