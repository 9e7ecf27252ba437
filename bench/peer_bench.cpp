// lunvik-cloud side by side with its peers, on the same machine in the same run and with the same
// load shapes: durable adds against PostgreSQL, fan-out against nats-server (core and JetStream).
// Prints a table per preset, the saturation point of each system for 200 and 2,000 listeners, and
// ends with one line per ratio for scripts. A peer that is not installed is skipped with a line
// saying so.
//
//   lunvik_peer_bench                    everything (about ten minutes)
//   lunvik_peer_bench --only durable     one part: durable, fanout or saturation
//   lunvik_peer_bench --seconds 5        the window of each run
#include "lunvik_load.h"
#include "peers/peer.h"

#if defined(LUNVIK_HAVE_POSTGRESQL)
#include "postgresql/postgresql_peer.h"
#endif
#if defined(LUNVIK_HAVE_NATS)
#include "nats/nats_peer.h"
#endif

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace lunvik::bench;

struct Options {
    int seconds = 10;
    int sweepSeconds = 5;
    std::string only; // empty: all parts
};

DurableResult lunvikDurable(const DurableShape& shape) {
    LoadSettings s = loadPreset("throughput");
    s.senders = shape.senders;
    s.outstanding = shape.outstanding;
    s.seconds = shape.seconds;
    s.orderedIds = shape.orderedIds;
    s.quiet = true;
    const LoadFigures f = runLoad(s);
    DurableResult r = f.durable;
    r.system = "lunvik";
    if (f.status != 0) {
        r.skipped = "the run failed (see above)";
    }
    return r;
}

FanoutResult lunvikFanout(const FanoutShape& shape, std::size_t* frameBytes = nullptr) {
    LoadSettings s = loadPreset("fanout");
    s.senders = shape.senders;
    s.listeners = shape.listeners;
    s.rate = shape.rate;
    s.seconds = shape.seconds;
    s.quiet = true;
    const LoadFigures f = runLoad(s);
    FanoutResult r = f.fanout;
    r.system = "lunvik";
    if (f.status != 0) {
        r.skipped = "the run failed (see above)";
    }
    if (frameBytes != nullptr) {
        *frameBytes = f.changeFrameBytes;
    }
    return r;
}

DurableResult postgresqlDurable(const DurableShape& shape) {
#if defined(LUNVIK_HAVE_POSTGRESQL)
    return runPostgresqlDurable(shape);
#else
    (void)shape;
    DurableResult r;
    r.system = "postgresql";
    r.skipped = "built without libpq (install libpq-dev and reconfigure)";
    return r;
#endif
}

FanoutResult natsFanout(const FanoutShape& shape, bool jetstream) {
#if defined(LUNVIK_HAVE_NATS)
    return runNatsFanout(shape, jetstream ? NatsMode::JetStream : NatsMode::Core);
#else
    (void)shape;
    FanoutResult r;
    r.system = jetstream ? "jetstream" : "nats-core";
    r.skipped = "built without libnats (install libnats-dev and reconfigure)";
    return r;
#endif
}

std::string ratioText(double ours, double theirs) {
    if (ours <= 0 || theirs <= 0) {
        return "n/a";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ours / theirs);
    return text;
}

void printDurable(const std::vector<DurableResult>& rows) {
    std::printf("%-11s %10s %9s %9s %9s %11s  %s\n", "system", "adds/s", "p50 ms", "p99 ms", "max ms",
                "cpu us/add", "acknowledged when");
    for (const DurableResult& r : rows) {
        if (!r.skipped.empty()) {
            std::printf("%-11s skipped: %s\n", r.system.c_str(), r.skipped.c_str());
            continue;
        }
        std::printf("%-11s %10.0f %9.2f %9.2f %9.2f %11.1f  %s\n", r.system.c_str(), r.addsPerSecond,
                    r.commit.p50Ms, r.commit.p99Ms, r.commit.maxMs, r.serverCpuMicrosPerAdd(),
                    r.durability.c_str());
    }
    std::fflush(stdout);
}

void printFanoutHeader() {
    std::printf("%-11s %9s %10s %14s %9s %9s %9s %12s %5s  %s\n", "system", "listeners", "msg/s", "delivered",
                "p50 ms", "p99 ms", "max ms", "cpu us/dlv", "kept", "durability");
}

void printFanout(const FanoutResult& r, const FanoutShape& shape) {
    if (!r.skipped.empty()) {
        std::printf("%-11s skipped: %s\n", r.system.c_str(), r.skipped.c_str());
        std::fflush(stdout);
        return;
    }
    const double share =
        r.expected > 0 ? 100.0 * static_cast<double>(r.delivered) / static_cast<double>(r.expected) : 0;
    std::printf("%-11s %9d %10.0f %13.1f%% %9.2f %9.2f %9.2f %12.2f %5s  %s\n", r.system.c_str(),
                shape.listeners, shape.rate, share, r.delivery.p50Ms, r.delivery.p99Ms, r.delivery.maxMs,
                r.serverCpuMicrosPerDelivery(), r.sustained() ? "yes" : "no", r.durability.c_str());
    std::fflush(stdout);
}

struct Ratios {
    std::string durableAdds = "n/a";
    std::string cpuPerDelivery = "n/a";
    std::string p99 = "n/a";
};

void durablePart(const Options& o, Ratios& ratios) {
    DurableShape shape;
    shape.seconds = o.seconds;
    std::printf("\n== durable adds: %d senders, %d commits in flight each, %d s\n", shape.senders,
                shape.outstanding, shape.seconds);
    std::fflush(stdout);
    const DurableResult ours = lunvikDurable(shape);
    const DurableResult pg = postgresqlDurable(shape);
    printDurable({ours, pg});
    const bool both = ours.skipped.empty() && pg.skipped.empty();
    if (both) {
        std::printf("lunvik/postgresql: %s x the adds per second, %s x the server CPU per add\n",
                    ratioText(ours.addsPerSecond, pg.addsPerSecond).c_str(),
                    ratioText(ours.serverCpuMicrosPerAdd(), pg.serverCpuMicrosPerAdd()).c_str());
        ratios.durableAdds = ratioText(ours.addsPerSecond, pg.addsPerSecond);
    }

    // Random ids put each add on a random leaf of the id index; ids in time order put it at the end.
    // What we reach then bounds what any other layout of our tables could give.
    shape.orderedIds = true;
    std::printf("\n== the same with message ids in time order (a ceiling, not what clients send)\n");
    std::fflush(stdout);
    const DurableResult oursOrdered = lunvikDurable(shape);
    const DurableResult pgOrdered = postgresqlDurable(shape);
    printDurable({oursOrdered, pgOrdered});
    if (oursOrdered.skipped.empty() && pgOrdered.skipped.empty()) {
        std::printf("ids in order, lunvik/postgresql: %s x the adds per second\n",
                    ratioText(oursOrdered.addsPerSecond, pgOrdered.addsPerSecond).c_str());
    }
    if (both && oursOrdered.skipped.empty()) {
        std::printf("lunvik with ids in order / postgresql with random ids: %s x the adds per second\n",
                    ratioText(oursOrdered.addsPerSecond, pg.addsPerSecond).c_str());
    }
}

// One system at one fan-out point, printed as a row. The peers get the payload size of our change
// frame, which our run measures.
FanoutResult fanoutRun(const std::string& system, FanoutShape shape, std::size_t& frameBytes) {
    shape.payloadBytes = frameBytes;
    FanoutResult r;
    if (system == "lunvik") {
        std::size_t bytes = 0;
        r = lunvikFanout(shape, &bytes);
        if (bytes > 0) {
            frameBytes = bytes;
        }
    } else {
        r = natsFanout(shape, system == "jetstream");
    }
    printFanout(r, shape);
    return r;
}

const std::vector<std::string> kFanoutSystems = {"lunvik", "nats-core", "jetstream"};

void fanoutPart(const Options& o, std::size_t& frameBytes) {
    FanoutShape shape;
    shape.seconds = o.seconds;
    std::printf("\n== fan-out: %d senders at %.0f msg/s in total, %d listeners, %d s\n", shape.senders,
                shape.rate, shape.listeners, shape.seconds);
    printFanoutHeader();
    std::fflush(stdout);
    for (const std::string& system : kFanoutSystems) {
        (void)fanoutRun(system, shape, frameBytes);
    }
    std::printf("payload: %zu bytes, the size of one added message's change frame\n", frameBytes);
}

// Doubles the rate from `start` until the system no longer keeps up, then tries the midpoint of the
// last step once. Returns every point tried.
using Tried = std::vector<std::pair<double, FanoutResult>>; // nominal rate, result

Tried sweep(const std::string& system, FanoutShape shape, double start, double cap, std::size_t& frameBytes,
            double& saturation, double& lastKept) {
    Tried tried;
    double kept = 0;
    double failed = 0;
    auto attempt = [&](double rate) {
        shape.rate = rate;
        FanoutResult r = fanoutRun(system, shape, frameBytes);
        const bool ok = r.sustained();
        tried.emplace_back(rate, std::move(r));
        return ok;
    };
    for (double rate = start; rate <= cap; rate *= 2) {
        if (!attempt(rate)) {
            failed = rate;
            break;
        }
        kept = rate;
    }
    if (kept > 0 && failed > 0) {
        const double mid = (kept + failed) / 2;
        if (attempt(mid)) {
            kept = mid;
        } else {
            failed = mid;
        }
    }
    saturation = failed;
    lastKept = kept;
    return tried;
}

void saturationPart(const Options& o, std::size_t& frameBytes, Ratios& ratios) {
    struct Plan {
        int listeners;
        double start;
        double cap;
    };
    for (const Plan plan : {Plan{200, 250, 16000}, Plan{2000, 5, 1600}}) {
        FanoutShape shape;
        shape.listeners = plan.listeners;
        shape.seconds = o.sweepSeconds;
        std::printf("\n== saturation: %d listeners, the rate doubled from %.0f msg/s until p99 passes 100 ms "
                    "or deliveries fall behind, %d s a point\n",
                    plan.listeners, plan.start, shape.seconds);
        printFanoutHeader();
        std::fflush(stdout);
        std::map<std::string, Tried> bySystem;
        std::map<std::string, std::pair<double, double>> points; // kept, saturated
        for (const std::string& system : kFanoutSystems) {
            double saturated = 0;
            double kept = 0;
            bySystem[system] = sweep(system, shape, plan.start, plan.cap, frameBytes, saturated, kept);
            points[system] = {kept, saturated};
        }
        for (const std::string& system : kFanoutSystems) {
            const auto [kept, saturated] = points[system];
            const auto& tried = bySystem[system];
            if (!tried.empty() && !tried.front().second.skipped.empty()) {
                std::printf("saturation %s, %d listeners: skipped\n", system.c_str(), plan.listeners);
            } else if (saturated > 0 && kept == 0) {
                std::printf("saturation %s, %d listeners: below %.0f msg/s, the lowest rate tried\n",
                            system.c_str(), plan.listeners, saturated);
            } else if (saturated == 0) {
                std::printf("saturation %s, %d listeners: above %.0f msg/s (kept up at every rate tried)\n",
                            system.c_str(), plan.listeners, kept);
            } else {
                std::printf("saturation %s, %d listeners: between %.0f and %.0f msg/s (%.0f and %.0f "
                            "deliveries/s)\n",
                            system.c_str(), plan.listeners, kept, saturated, kept * plan.listeners,
                            saturated * plan.listeners);
            }
        }
        if (plan.listeners != 200) {
            continue;
        }
        // The ratios at the highest rate that both systems of a pair kept up with.
        struct Pair {
            double rate;
            FanoutResult ours;
            FanoutResult theirs;
        };
        auto highestBoth = [&](const std::string& peer) {
            std::optional<Pair> best;
            for (const auto& [rate, ours] : bySystem["lunvik"]) {
                for (const auto& [peerRate, theirs] : bySystem[peer]) {
                    if (rate == peerRate && ours.sustained() && theirs.sustained() &&
                        (!best || rate > best->rate)) {
                        best = Pair{rate, ours, theirs};
                    }
                }
            }
            return best;
        };
        if (auto pair = highestBoth("nats-core")) {
            ratios.cpuPerDelivery =
                ratioText(pair->ours.serverCpuMicrosPerDelivery(), pair->theirs.serverCpuMicrosPerDelivery());
            std::printf("at %.0f msg/s, the highest rate both kept up with: server CPU per delivery %.2f us "
                        "(lunvik) and %.2f us (nats-core)\n",
                        pair->rate, pair->ours.serverCpuMicrosPerDelivery(),
                        pair->theirs.serverCpuMicrosPerDelivery());
        }
        if (auto pair = highestBoth("jetstream")) {
            ratios.p99 = ratioText(pair->ours.delivery.p99Ms, pair->theirs.delivery.p99Ms);
            std::printf("at %.0f msg/s, the highest rate both kept up with: p99 %.2f ms (lunvik) and %.2f ms "
                        "(jetstream)\n",
                        pair->rate, pair->ours.delivery.p99Ms, pair->theirs.delivery.p99Ms);
        }
    }
}

void usage() {
    std::puts(
        "usage: lunvik_peer_bench [--only durable|fanout|saturation] [--seconds N] [--sweep-seconds N]");
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--only" && hasValue) {
            o.only = args[++i];
        } else if (args[i] == "--seconds" && hasValue) {
            o.seconds = std::clamp(std::stoi(args[++i]), 1, 600);
        } else if (args[i] == "--sweep-seconds" && hasValue) {
            o.sweepSeconds = std::clamp(std::stoi(args[++i]), 1, 600);
        } else {
            usage();
            return args[i] == "--help" || args[i] == "-h" ? 0 : 2;
        }
    }
    if (!o.only.empty() && o.only != "durable" && o.only != "fanout" && o.only != "saturation") {
        usage();
        return 2;
    }
    try {
        Ratios ratios;
        std::size_t frameBytes = 400;
        if (o.only.empty() || o.only == "durable") {
            durablePart(o, ratios);
        }
        if (o.only.empty() || o.only == "fanout") {
            fanoutPart(o, frameBytes);
        }
        if (o.only.empty() || o.only == "saturation") {
            saturationPart(o, frameBytes, ratios);
        }
        std::printf("\n");
        if (o.only.empty() || o.only == "durable") {
            std::printf("ratio durable-adds lunvik/postgresql: %s\n", ratios.durableAdds.c_str());
        }
        if (o.only.empty() || o.only == "saturation") {
            std::printf("ratio cpu-per-delivery lunvik/nats-core: %s\n", ratios.cpuPerDelivery.c_str());
            std::printf("ratio p99 lunvik/jetstream: %s\n", ratios.p99.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lunvik_peer_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
