// lunvik-cloud side by side with its peers, on the same machine in the same run and with the same
// load shapes: durable adds against PostgreSQL, fan-out against nats-server (core and JetStream).
// Prints a table per preset, the saturation point of each system for 200 and 2,000 listeners, and
// ends with one line per ratio for scripts. A peer that is not installed is skipped with a line
// saying so. The cluster part runs two instances on one PostgreSQL and one nats-server against the
// same loads: durable adds against PostgreSQL's own inserts, fan-out across instances against one
// embedded server.
//
//   lunvik_peer_bench                    everything (about a quarter of an hour)
//   lunvik_peer_bench --only durable     one part: durable, fanout, saturation or cluster
//   lunvik_peer_bench --seconds 5        the window of each run
#include "lunvik_load.h"
#include "peers/peer.h"
#include "server/base/cores.h"
#include "support/cloud_cluster.h"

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
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace lunvik::bench;

// Settings from the command line, fixed before any part starts. `seconds` is the window of the
// durable, fan-out and cluster runs, and `sweepSeconds` that of each point of a rate sweep. A
// sweep takes many points, hence the shorter default.
struct Options {
    int seconds = 10;
    int sweepSeconds = 5;
    std::string only; // empty: all parts
};

// The load generator's busiest threads of the last lunvik run: a thread near a whole core means the
// figure measured the load generator, and the report says so.
struct LoadGeneratorUse {
    double busiestListener = 0;
    double sender = 0;
    int listenerThreads = 0;
};
LoadGeneratorUse lastLoadGenerator;
LoadGeneratorUse busiestLoadGenerator; // over the whole run

void loadGeneratorNote(const LoadFigures& f) {
    lastLoadGenerator = {f.busiestListenerThread, f.senderThread, f.listenerThreads};
    busiestLoadGenerator.busiestListener =
        std::max(busiestLoadGenerator.busiestListener, f.busiestListenerThread);
    busiestLoadGenerator.sender = std::max(busiestLoadGenerator.sender, f.senderThread);
    busiestLoadGenerator.listenerThreads = std::max(busiestLoadGenerator.listenerThreads, f.listenerThreads);
}

// What the runs before wrote is flushed before the next begins: the kernel's writeback of a durable
// run's gigabyte of WAL went on for half a minute behind it, and the fan-out runs of that minute,
// which wait for an fdatasync each commit, had a p99 eight times the same run's a few minutes later.
void settleDisk() {
    ::sync();
}

DurableResult lunvikDurable(const DurableShape& shape) {
    settleDisk();
    LoadSettings s = loadPreset("throughput");
    s.senders = shape.senders;
    s.outstanding = shape.outstanding;
    s.seconds = shape.seconds;
    s.orderedIds = shape.orderedIds;
    s.serverCpus = shape.cpus;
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
    s.serverArgs = shape.lunvikArgs;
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
    loadGeneratorNote(f);
    return r;
}

DurableResult postgresqlDurable(const DurableShape& shape) {
    settleDisk();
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

// One entry point for both NATS modes. The system names set in the branch without the library
// match those in `kFanoutSystems`, so a skipped row is labelled like the entry that asked for it.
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

// Ours over theirs with two decimals: 1500 against 1000 gives "1.50". A zero or negative figure on
// either side means there is nothing to compare, so the answer is "n/a" and the division by zero
// never happens.
std::string ratioText(double ours, double theirs) {
    if (ours <= 0 || theirs <= 0) {
        return "n/a";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ours / theirs);
    return text;
}

// Header and rows are separate format strings whose column widths have to agree, so a change to
// one needs the same change in the other. A skipped system prints its reason in place of figures.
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
    // Runs last seconds or minutes, and stdout is buffered when it goes to a file or pipe.
    // Flushing after each table, and after each heading elsewhere, shows progress and keeps the
    // order right against messages on stderr.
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
    std::string load;
    if (r.system == "lunvik") {
        char text[96];
        std::snprintf(text, sizeof text,
                      " [load generator: sender %.0f%%, busiest of %d listener threads %.0f%%]",
                      100 * lastLoadGenerator.sender, lastLoadGenerator.listenerThreads,
                      100 * lastLoadGenerator.busiestListener);
        load = text;
    }
    std::printf("%-11s %9d %10.0f %13.1f%% %9.2f %9.2f %9.2f %12.2f %5s  %s%s\n", r.system.c_str(),
                shape.listeners, shape.rate, share, r.delivery.p50Ms, r.delivery.p99Ms, r.delivery.maxMs,
                r.serverCpuMicrosPerDelivery(), r.sustained(shape.rate) ? "yes" : "no", r.durability.c_str(),
                load.c_str());
    std::fflush(stdout);
}

struct Ratios {
    std::string durableAdds = "n/a";
    std::string durableAddsTwoCores = "n/a";
    std::string saturation = "n/a";
    std::string saturation2000 = "n/a";
    std::string threadsDefaultOverOne = "n/a";
    std::string cpuPerDelivery = "n/a";
    std::string p99 = "n/a";
    std::string clusterAdds = "n/a";
    std::string clusterP99 = "n/a";
    std::string clusterCpu = "n/a";
    std::string clusterCpuAll = "n/a";
};

// What the saturation part found, for the cluster part to run its fan-out at.
struct Found {
    double embeddedKept200 = 0; // the highest rate lunvik kept up with for 200 listeners; 0: not swept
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

    // The same on two cores, each server kept there (as `taskset -c 0,1` would), its default flags
    // unchanged: what a small machine gets.
    DurableShape two = shape;
    two.cpus = {0, 1};
    std::printf("\n== durable adds on two cores: each server kept on CPUs %s, the load generator not\n",
                cpuList(two.cpus).c_str());
    std::fflush(stdout);
    const DurableResult oursTwo = lunvikDurable(two);
    const DurableResult pgTwo = postgresqlDurable(two);
    printDurable({oursTwo, pgTwo});
    if (oursTwo.skipped.empty() && pgTwo.skipped.empty()) {
        ratios.durableAddsTwoCores = ratioText(oursTwo.addsPerSecond, pgTwo.addsPerSecond);
        std::printf(
            "on two cores, lunvik/postgresql: %s x the adds per second, %s x the server CPU per add\n",
            ratios.durableAddsTwoCores.c_str(),
            ratioText(oursTwo.serverCpuMicrosPerAdd(), pgTwo.serverCpuMicrosPerAdd()).c_str());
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
    settleDisk();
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

// The order matters: "lunvik" goes first so that its measured frame size is in place before the
// two NATS runs take it as their payload. `saturationPart` also uses these names as map keys, and
// `fanoutRun` picks the system and mode by them.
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

// `lastKept` gets the highest rate that held and `saturation` the lowest that didn't, each 0 if
// there was none. So saturation 0 means every rate tried held, and lastKept 0 means even `start`
// was too much. `frameBytes` may change on the way, as each point goes through `fanoutRun`.
Tried sweep(const std::string& system, FanoutShape shape, double start, double cap, std::size_t& frameBytes,
            double& saturation, double& lastKept) {
    Tried tried;
    double kept = 0;
    double failed = 0;
    // Runs one point and records it whether it held or not, since the caller reads failed points
    // too. The verdict is taken before the result is moved into `tried`; after the move `r` must
    // not be read.
    auto attempt = [&](double rate) {
        shape.rate = rate;
        FanoutResult r = fanoutRun(system, shape, frameBytes);
        const bool ok = r.sustained(rate);
        tried.emplace_back(rate, std::move(r));
        return ok;
    };
    // The cap is included when doubling lands on it: 250 to 16000 makes seven points, the last at
    // 16000 itself. From 5 with a cap of 1600 the last point is 1280, because 2560 is past the
    // cap.
    for (double rate = start; rate <= cap; rate *= 2) {
        if (!attempt(rate)) {
            failed = rate;
            break;
        }
        kept = rate;
    }
    // The midpoint needs a bracket, so it is left out when the first rate fails or when none does.
    // With 1000 kept and 2000 failed, 1500 is tried: if it holds the range becomes 1500 to 2000,
    // otherwise 1000 to 1500.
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

void saturationPart(const Options& o, std::size_t& frameBytes, Ratios& ratios, Found& found) {
    struct Plan {
        int listeners;
        double start;
        double cap;
    };
    for (const Plan plan : {Plan{200, 250, 64000}, Plan{2000, 5, 6400}}) {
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
        // The highest kept rates' ratio; when lunvik kept up with every rate tried, it is a floor.
        {
            const auto [ours, oursFailed] = points["lunvik"];
            const auto [theirs, theirsFailed] = points["nats-core"];
            std::string ratio = ratioText(ours, theirs);
            if (ratio != "n/a" && oursFailed == 0) {
                ratio += " (at least: lunvik kept up at every rate tried)";
            }
            (plan.listeners == 200 ? ratios.saturation : ratios.saturation2000) = ratio;
        }
        if (plan.listeners != 200) {
            continue;
        }
        found.embeddedKept200 = points["lunvik"].first;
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
                    if (rate == peerRate && ours.sustained(rate) && theirs.sustained(rate) &&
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

// The highest kept rate of lunvik alone for 200 listeners at each of a few thread counts and at its
// default: more network threads must never mean fewer deliveries. One thread for every core but
// one, the default of old, is run last for comparison.
void threadsPart(const Options& o, std::size_t& frameBytes, Ratios& ratios) {
    struct Row {
        std::string threads;
        unsigned count = 0;
        double kept = 0;
        double failed = 0;
    };
    std::vector<Row> rows;
    FanoutShape shape;
    shape.listeners = 200;
    shape.seconds = o.sweepSeconds;
    const unsigned cores = lunvik::server::usableCores();
    const unsigned byDefault = lunvik::server::defaultNetworkThreads();
    std::printf("\n== network threads: lunvik alone, %d listeners, the rate doubled from 250 msg/s as in the "
                "saturation part, %d s a point; the default is %u here (half the %u cores)\n",
                shape.listeners, shape.seconds, byDefault, cores);
    printFanoutHeader();
    std::fflush(stdout);
    const auto run = [&](const std::string& name, unsigned count, bool explicitCount) {
        shape.lunvikArgs.clear();
        if (explicitCount) {
            shape.lunvikArgs = {"--threads", std::to_string(count)};
        }
        std::printf("-- --threads %s\n", name.c_str());
        std::fflush(stdout);
        Row row{name, count};
        (void)sweep("lunvik", shape, 250, 64000, frameBytes, row.failed, row.kept);
        return row;
    };
    for (const unsigned count : {1u, 2u, 4u, 8u}) {
        rows.push_back(run(std::to_string(count), count, true));
    }
    rows.push_back(run("default", byDefault, false));
    std::optional<Row> allButOne;
    if (cores - 1 > 8 && cores - 1 != byDefault) {
        allButOne = run(std::to_string(cores - 1), cores - 1, true);
    }
    const auto printRow = [](const Row& r, const char* note) {
        std::printf("%-10s %12.0f/s %16s%s\n", r.threads.c_str(), r.kept,
                    r.failed > 0 ? (std::to_string(static_cast<long>(r.failed)) + "/s").c_str() : "none tried",
                    note);
    };
    std::printf("\n%-10s %16s %18s\n", "--threads", "highest kept", "first not kept");
    for (const Row& r : rows) {
        printRow(r, "");
    }
    if (allButOne) {
        printRow(*allButOne, "   (every core but one, for comparison; not the default)");
    }
    const Row& one = rows.front();
    const Row& def = rows.back();
    if (one.kept > 0 && def.kept == 0) {
        ratios.threadsDefaultOverOne = "0.00 (the default kept up with no rate tried)";
    } else if (one.kept > 0) {
        ratios.threadsDefaultOverOne = ratioText(def.kept, one.kept);
        if (def.failed == 0) {
            ratios.threadsDefaultOverOne += " (at least: the default kept up at every rate tried)";
        }
    }
    // In the order of their thread counts, the default among them.
    std::vector<Row> ordered = rows;
    std::stable_sort(ordered.begin(), ordered.end(), [](const Row& a, const Row& b) { return a.count < b.count; });
    bool neverFell = true;
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        neverFell &= ordered[i].kept >= ordered[i - 1].kept;
    }
    std::printf("the highest kept rate %s as threads were added (1, 2, 4, 8 and the default %u in order)\n",
                neverFell ? "never fell" : "fell", byDefault);
}

// ---- two instances on one PostgreSQL and one nats-server ----

// Runs `s` against a fresh cluster of two instances (no proxy: the load picks the instances): the
// senders take A and B in turn, or (`sendersOnA`) all go to A with the listeners on B.
LoadFigures clusterLoad(LoadSettings s, bool sendersOnA) {
    lunvik::test::ClusterOptions options;
    options.instances = 2;
    options.proxy = false;
    options.server.logLevel = "warn";
    // Both instances share this machine, where each would have one of its own: each takes half of
    // the network threads one instance takes by default.
    options.server.extraArgs = {"--account-commits-per-second", "0", "--account-bytes-per-second", "0",
                                "--threads", std::to_string(std::max(1u, lunvik::server::defaultNetworkThreads() / 2))};
    lunvik::test::CloudCluster cluster(options);
    auto& a = cluster.instance(0);
    auto& b = cluster.instance(1);
    if (sendersOnA) {
        s.senderUrls = {a.address()};
        s.listenerUrl = b.address();
    } else {
        s.senderUrls = {a.address(), b.address()};
    }
    const pid_t pa = a.pid();
    const pid_t pb = b.pid();
    const pid_t pg = cluster.postgres().pid();
    const pid_t nats = cluster.nats().pid();
    s.serverCpu = [pa, pb] { return processCpuSeconds(pa) + processCpuSeconds(pb); };
    // The postmaster's tree: the backends of the instances' connections, the WAL writer, the
    // checkpointer. Sampled while they live, which they do for the whole run.
    s.backingCpu = [pg, nats] { return processTreeCpuSeconds(pg) + processCpuSeconds(nats); };
    s.quiet = true;
    LoadFigures f = runLoad(s);
    if (f.status != 0) {
        std::fprintf(stderr, "%s", cluster.logs(2000).c_str());
    }
    return f;
}

constexpr const char* kClusterDurability = "acknowledged after the PostgreSQL commit of its group";

// Same shape as the embedded and PostgreSQL runs, with the senders spread over both instances. The
// backing CPU covers the window alone, and `clusterPart` divides it by the acknowledged adds.
DurableResult clusterDurable(const DurableShape& shape, double& backingCpuSeconds) {
    LoadSettings s = loadPreset("throughput");
    s.senders = shape.senders;
    s.outstanding = shape.outstanding;
    s.seconds = shape.seconds;
    s.orderedIds = shape.orderedIds;
    const LoadFigures f = clusterLoad(s, false);
    DurableResult r = f.durable;
    r.system = "cluster";
    r.durability = kClusterDurability;
    if (f.status != 0) {
        r.skipped = "the run failed (see above)";
    }
    backingCpuSeconds = f.backingCpuWindow;
    return r;
}

// The listeners sit on the other instance than the senders. Unlike the durable run, the backing
// CPU here includes the drain after the window, and the caller sets it against the messages
// delivered.
FanoutResult clusterFanout(const FanoutShape& shape, double& backingCpuSeconds) {
    LoadSettings s = loadPreset("fanout");
    s.senders = shape.senders;
    s.listeners = shape.listeners;
    s.rate = shape.rate;
    s.seconds = shape.seconds;
    const LoadFigures f = clusterLoad(s, true);
    FanoutResult r = f.fanout;
    r.system = "cluster";
    r.durability = "delivered over nats-server after the PostgreSQL commit";
    if (f.status != 0) {
        r.skipped = "the run failed (see above)";
    }
    backingCpuSeconds = f.backingCpuDrained;
    return r;
}

// Converts CPU seconds to microseconds per item: 0.5 s over 10,000 adds is 50 us. A count of zero
// gives 0, which `ratioText` then turns into "n/a".
double perUnit(double cpuSeconds, long count) {
    return count > 0 ? 1e6 * cpuSeconds / static_cast<double>(count) : 0;
}

// Two comparisons: cluster adds against PostgreSQL's own, then fan-out across instances against
// one embedded server at the same rate. It works alone or after `saturationPart`, whose result in
// `found` only saves it a sweep.
void clusterPart(const Options& o, std::size_t& frameBytes, Ratios& ratios, const Found& found) {
    DurableShape shape;
    shape.seconds = o.seconds;
    std::printf("\n== cluster, durable adds: two instances on one PostgreSQL and nats-server, %d senders taking "
                "them in turn, %d commits in flight each, %d s\n",
                shape.senders, shape.outstanding, shape.seconds);
    std::fflush(stdout);
    double backing = 0;
    const DurableResult ours = clusterDurable(shape, backing);
    // Measured again right after the cluster's, not taken from the durable part: minutes apart, this
    // machine's figures differed by more than the ratio.
    const DurableResult pg = postgresqlDurable(shape);
    printDurable({ours, pg});
    if (ours.skipped.empty() && pg.skipped.empty()) {
        ratios.clusterAdds = ratioText(ours.addsPerSecond, pg.addsPerSecond);
        std::printf("cluster/postgresql: %s x the adds per second; the cluster's PostgreSQL and nats-server "
                    "used %.1f us per add besides the instances' %.1f us\n",
                    ratios.clusterAdds.c_str(), perUnit(backing, ours.acknowledged),
                    ours.serverCpuMicrosPerAdd());
    }

    FanoutShape fan;
    fan.listeners = 200;
    // Picks the rate in three steps: the one found earlier, else the highest kept in a sweep done
    // here, else the lowest rate tried. The sweep repeats the saturation part's start and cap for
    // 200 listeners, so either way the rate comes from the same series.
    double rate = found.embeddedKept200;
    if (rate <= 0) {
        FanoutShape sweepShape;
        sweepShape.listeners = 200;
        sweepShape.seconds = o.sweepSeconds;
        std::printf("\n== cluster, the embedded server's highest rate for 200 listeners: doubled from 250 msg/s "
                    "as in the saturation part, %d s a point\n",
                    sweepShape.seconds);
        printFanoutHeader();
        std::fflush(stdout);
        double saturated = 0;
        const Tried tried = sweep("lunvik", sweepShape, 250, 16000, frameBytes, saturated, rate);
        // `sweep` has written its highest kept rate into `rate`, so 0 here means that none held.
        // If the first point did run, its rate is used all the same, so both systems still get
        // compared under one load. If it was skipped, `rate` stays 0 and the fan-out is given up
        // below.
        if (rate <= 0 && !tried.empty() && tried.front().second.skipped.empty()) {
            rate = tried.front().first;
            std::printf("the embedded server kept up with no rate tried; the cluster gets the lowest, %.0f msg/s\n",
                        rate);
        }
    }
    if (rate <= 0) {
        std::printf("cluster fan-out: skipped, the embedded run failed\n");
        return;
    }
    fan.rate = rate;
    fan.seconds = o.seconds;
    fan.payloadBytes = frameBytes;
    std::printf("\n== cluster, fan-out: %d senders on instance A at %.0f msg/s in total (the embedded server's "
                "highest sustained rate), %d listeners on instance B, %d s; the embedded row is one server\n",
                fan.senders, fan.rate, fan.listeners, fan.seconds);
    printFanoutHeader();
    std::fflush(stdout);
    // The embedded server is run afresh at the chosen rate, right before the cluster and with the
    // full window. Sweep points use the shorter window, so their figures wouldn't be a
    // like-for-like partner.
    const FanoutResult embedded = lunvikFanout(fan);
    printFanout(embedded, fan);
    double fanBacking = 0;
    const FanoutResult cluster = clusterFanout(fan, fanBacking);
    printFanout(cluster, fan);
    if (embedded.skipped.empty() && cluster.skipped.empty()) {
        ratios.clusterP99 = ratioText(cluster.delivery.p99Ms, embedded.delivery.p99Ms);
        ratios.clusterCpu =
            ratioText(cluster.serverCpuMicrosPerDelivery(), embedded.serverCpuMicrosPerDelivery());
        // Adds the backing CPU to that of the instances before dividing: 2 s plus 1 s over
        // 1,000,000 deliveries is 3.00 us. The embedded side needs no such addition, as its row is
        // a single server process.
        const double allMicros = perUnit(cluster.serverCpuSeconds + fanBacking, cluster.delivered);
        ratios.clusterCpuAll = ratioText(allMicros, embedded.serverCpuMicrosPerDelivery());
        std::printf("p99 %.2f ms (cluster) and %.2f ms (embedded); server CPU per delivery %.2f us (both "
                    "instances) and %.2f us (embedded), %.2f us with the cluster's PostgreSQL and "
                    "nats-server counted too\n",
                    cluster.delivery.p99Ms, embedded.delivery.p99Ms, cluster.serverCpuMicrosPerDelivery(),
                    embedded.serverCpuMicrosPerDelivery(), allMicros);
    }
}

void usage() {
    std::puts("usage: lunvik_peer_bench [--only durable|fanout|saturation|threads|cluster] [--seconds N] "
              "[--sweep-seconds N]");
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
    if (!o.only.empty() && o.only != "durable" && o.only != "fanout" && o.only != "saturation" &&
        o.only != "threads" && o.only != "cluster") {
        usage();
        return 2;
    }
    try {
        Ratios ratios;
        Found found;
        std::size_t frameBytes = 400;
        if (o.only.empty() || o.only == "durable") {
            durablePart(o, ratios);
        }
        if (o.only.empty() || o.only == "fanout") {
            fanoutPart(o, frameBytes);
        }
        if (o.only.empty() || o.only == "saturation") {
            saturationPart(o, frameBytes, ratios, found);
        }
        if (o.only.empty() || o.only == "threads") {
            threadsPart(o, frameBytes, ratios);
        }
        if (o.only.empty() || o.only == "cluster") {
            clusterPart(o, frameBytes, ratios, found);
        }
        std::printf("\n");
        std::printf(
            "load generator, busiest over the run: sender thread %.0f%% of a core, listener thread %.0f%% "
            "(of %d)\n",
            100 * busiestLoadGenerator.sender, 100 * busiestLoadGenerator.busiestListener,
            busiestLoadGenerator.listenerThreads);
        if (o.only.empty() || o.only == "durable") {
            std::printf("ratio durable-adds lunvik/postgresql: %s\n", ratios.durableAdds.c_str());
            std::printf("ratio durable-adds-two-cores lunvik/postgresql: %s\n",
                        ratios.durableAddsTwoCores.c_str());
        }
        if (o.only.empty() || o.only == "saturation") {
            std::printf("ratio saturation lunvik/nats-core: %s\n", ratios.saturation.c_str());
            std::printf("ratio saturation-2000 lunvik/nats-core: %s\n", ratios.saturation2000.c_str());
            std::printf("ratio cpu-per-delivery lunvik/nats-core: %s\n", ratios.cpuPerDelivery.c_str());
            std::printf("ratio p99 lunvik/jetstream: %s\n", ratios.p99.c_str());
        }
        if (o.only.empty() || o.only == "threads") {
            std::printf("ratio threads default/1: %s\n", ratios.threadsDefaultOverOne.c_str());
        }
        if (o.only.empty() || o.only == "cluster") {
            std::printf("ratio cluster-adds/postgresql: %s\n", ratios.clusterAdds.c_str());
            std::printf("ratio cluster-p99/embedded: %s\n", ratios.clusterP99.c_str());
            std::printf("ratio cluster-cpu-per-delivery/embedded: %s\n", ratios.clusterCpu.c_str());
            std::printf("ratio cluster-cpu-per-delivery/embedded, postgresql and nats-server counted: %s\n",
                        ratios.clusterCpuAll.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lunvik_peer_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
