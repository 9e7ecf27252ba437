#include "server/base/metrics.h"

#include <algorithm>
#include <cstdio>

namespace lunvik::server {

namespace metric {

void Histogram::observe(std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::size_t slot = 0;
    while (slot < kBounds.size() && seconds > kBounds[slot]) {
        ++slot;
    }
    _slots[slot].fetch_add(1, std::memory_order_relaxed);
    _sumNanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())),
                        std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot s;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < _slots.size(); ++i) {
        total += _slots[i].load(std::memory_order_relaxed);
        s.cumulative[i] = total;
    }
    s.sumSeconds = static_cast<double>(_sumNanos.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

} // namespace metric

void Metrics::commitAnswered(metric::CommitResult result, std::chrono::steady_clock::time_point taken) {
    switch (result) {
    case metric::CommitResult::Ok:
        commitsOk.add();
        break;
    case metric::CommitResult::Refused:
        commitsRefused.add();
        break;
    case metric::CommitResult::Failed:
        commitsFailed.add();
        break;
    }
    commitSeconds.observe(std::chrono::steady_clock::now() - taken);
}

Metrics& metrics() {
    static Metrics all;
    return all;
}

namespace {

// Shortest text that reads back as the same double (Prometheus parses Go's float syntax).
std::string number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    double back = 0;
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, v);
        if (std::sscanf(buffer, "%lf", &back) == 1 && back == v) {
            break;
        }
    }
    return buffer;
}

// A bucket's bound as Prometheus writes them: plain decimals ("10", not "1e+01").
std::string bound(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6f", v);
    std::string text = buffer;
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

template <class T> void sample(std::string& out, const char* name, T value, const char* labels = nullptr) {
    out += name;
    if (labels != nullptr) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

} // namespace

std::string renderMetrics(const Metrics& m, const MetricsSample& s) {
    std::string out;
    out.reserve(4096);
    family(out, "lunvik_up", "gauge", "1 while this instance serves.");
    sample(out, "lunvik_up", 1);
    family(out, "lunvik_connections", "gauge", "Open WebSocket connections.");
    sample(out, "lunvik_connections", m.connections.value());
    if (!s.loopConnections.empty()) {
        family(out, "lunvik_loop_connections", "gauge",
               "Connections each network thread serves: a new one goes to the thread with the fewest.");
        for (std::size_t i = 0; i < s.loopConnections.size(); ++i) {
            const std::string label = "thread=\"" + std::to_string(i) + "\"";
            sample(out, "lunvik_loop_connections", s.loopConnections[i], label.c_str());
        }
    }
    family(out, "lunvik_listens", "gauge", "Live query targets the engine holds for the connections.");
    sample(out, "lunvik_listens", m.listens.value());
    family(out, "lunvik_commits_total", "counter",
           "Commits the engine answered, by result: ok, refused (rules, bounds or arguments), "
           "failed (the store could not save it).");
    sample(out, "lunvik_commits_total", m.commitsOk.value(), "result=\"ok\"");
    sample(out, "lunvik_commits_total", m.commitsRefused.value(), "result=\"refused\"");
    sample(out, "lunvik_commits_total", m.commitsFailed.value(), "result=\"failed\"");
    family(out, "lunvik_commit_seconds", "histogram",
           "Seconds from the engine taking a commit to its reply, queueing and the sync included.");
    const metric::Histogram::Snapshot h = m.commitSeconds.snapshot();
    for (std::size_t i = 0; i < metric::Histogram::kBounds.size(); ++i) {
        const std::string le = "le=\"" + bound(metric::Histogram::kBounds[i]) + "\"";
        sample(out, "lunvik_commit_seconds_bucket", h.cumulative[i], le.c_str());
    }
    sample(out, "lunvik_commit_seconds_bucket", h.cumulative.back(), "le=\"+Inf\"");
    out += "lunvik_commit_seconds_sum " + number(h.sumSeconds) + "\n";
    sample(out, "lunvik_commit_seconds_count", h.cumulative.back());
    family(out, "lunvik_view_reads_total", "counter",
           "Live query results read from the store: a view made, a window's older page, a view read "
           "again after a gap. A listen that joins a view held (or idle) reads nothing.");
    sample(out, "lunvik_view_reads_total", m.viewReads.value());
    family(out, "lunvik_deliveries_total", "counter",
           "Change frames sent to listeners (one per listening target a change reached).");
    sample(out, "lunvik_deliveries_total", m.deliveries.value());
    family(out, "lunvik_outbox_bytes", "gauge",
           "Bytes waiting in all connections' outboxes (full results still to be encoded not counted).");
    sample(out, "lunvik_outbox_bytes", m.outboxBytes.value());
    family(out, "lunvik_push_queued", "gauge",
           "Push messages waiting for devices that are not connected: those this process holds; with "
           "--store, the cluster's count in PostgreSQL as of this instance's last queueing or delivery.");
    sample(out, "lunvik_push_queued", s.pushQueued);
    family(out, "lunvik_store_errors_total", "counter",
           "Document store operations that failed (commits, syncs, reads, polls of the store).");
    sample(out, "lunvik_store_errors_total", m.storeErrors.value());
    family(out, "lunvik_bus_errors_total", "counter",
           "Commit notices the bus failed to send, and messages on it that were no commit notice "
           "(0 without --bus).");
    sample(out, "lunvik_bus_errors_total", m.busErrors.value());
    family(out, "lunvik_bus_gaps_total", "counter",
           "Times the live queries were read again from the store because commits did not come on the bus.");
    sample(out, "lunvik_bus_gaps_total", m.busGaps.value());
    return out;
}

} // namespace lunvik::server
