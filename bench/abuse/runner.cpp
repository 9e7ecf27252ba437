#include "abuse/runner.h"

#include "abuse/cluster.h"
#include "bench_util.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace lunvik::bench::abuse {
namespace {

constexpr auto kWarmUp = 1s; // a new server's first commits are slower
// A commit missing on the bus shows as a gap only after the instance waited for it
// (--bus-gap-wait, 1 s by default).
constexpr auto kGapSettle = 1500ms;

std::string instanceName(std::size_t i) {
    return std::string(1, static_cast<char>('A' + i));
}

// The servers of one row: one embedded process, or two instances and what they share.
struct Servers {
    std::unique_ptr<test::TempDir> seedFolder;
    std::unique_ptr<test::ServerProcess> alone;
    std::unique_ptr<Cluster> cluster;
    std::vector<test::ServerProcess*> all;

    Servers(Attack& attack, double scale) {
        test::ServerOptions options;
        options.logLevel = "warn";
        options.extraArgs = attack.serverArgs();
        if (attack.clustered()) {
            cluster = std::make_unique<Cluster>(options);
            for (std::size_t i = 0; i < cluster->size(); ++i) {
                all.push_back(&cluster->instance(i));
            }
            return;
        }
        seedFolder = std::make_unique<test::TempDir>("lunvik-abuse-seed");
        if (attack.seed(seedFolder->path() / "data", scale)) {
            options.dataDir = seedFolder->path() / "data";
        }
        alone = std::make_unique<test::ServerProcess>(options);
        all.push_back(alone.get());
    }
    [[nodiscard]] test::ServerProcess& attacked() const { return *all.front(); }
    [[nodiscard]] std::string logs() const {
        if (cluster) {
            return cluster->logs(3000);
        }
        const std::string log = alone->stderrText();
        return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<double> busGaps(Cluster& cluster) {
    std::vector<double> gaps;
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        gaps.push_back(cluster.metric(i, "lunvik_bus_gaps_total"));
    }
    return gaps;
}

GoalCheck busGapGoal(const std::vector<double>& before, const std::vector<double>& after) {
    GoalCheck check{"no bus gap from any accepted commit", true, ""};
    for (std::size_t i = 0; i < before.size(); ++i) {
        const double opened = after[i] - before[i];
        check.met = check.met && before[i] >= 0 && after[i] >= 0 && opened == 0;
        check.figure +=
            (i ? ", " : "") + instanceName(i) + " " +
            (before[i] < 0 || after[i] < 0 ? "unread" : "+" + std::to_string(std::lround(opened)));
    }
    return check;
}

} // namespace

Row runOne(std::unique_ptr<Attack> attack, double scale, bool showLog) {
    Row row;
    row.name = attack->name();
    row.clustered = attack->clustered();
    if (row.clustered) {
        if (const std::string missing = Cluster::missing(); !missing.empty()) {
            row.skipped = missing + " not installed";
            return row;
        }
    }
    std::unique_ptr<Servers> servers;
    try {
        servers = std::make_unique<Servers>(*attack, scale);
    } catch (const std::exception& e) {
        row.error = std::string("no server: ") + e.what();
        return row;
    }
    Cluster* cluster = servers->cluster.get();
    test::ServerProcess& chatting =
        cluster ? cluster->instance(attack->bystanderInstance()) : *servers->alone;
    Arena arena{servers->attacked(), scale, nullptr, cluster};
    try {
        Bystander bystander(chatting, kBystanderPerSecond);
        arena.bystander = &bystander;
        attack->prepare(arena);
        // What the rows before and the seeding wrote is flushed first: its writeback went on into the
        // attack of the next row, whose bystander waits for a flush each commit.
        ::sync();
        bystander.start();
        std::this_thread::sleep_for(kWarmUp);
        bystander.nextPhase(); // 1: quiet
        std::this_thread::sleep_for(kQuietPhase);
        std::vector<std::unique_ptr<RssSampler>> samplers;
        std::vector<double> idle;
        for (test::ServerProcess* server : servers->all) {
            samplers.push_back(std::make_unique<RssSampler>(server->pid()));
            idle.push_back(rssMiB(server->pid()));
            samplers.back()->start();
        }
        const std::vector<double> gapsBefore = cluster ? busGaps(*cluster) : std::vector<double>{};
        bystander.nextPhase(); // 2: the attack (attacks may add phases of their own after it)
        bystander.settle();
        const double cpuBefore = cpuSeconds();
        const auto began = Clock::now();
        row.outcome = attack->run(arena);
        row.attackSeconds = std::chrono::duration<double>(Clock::now() - began).count();
        row.benchCpuSeconds = cpuSeconds() - cpuBefore;
        std::this_thread::sleep_for(500ms);
        bystander.stop();
        for (std::size_t i = 0; i < samplers.size(); ++i) {
            samplers[i]->stop();
            const double growth = samplers[i]->peakMiB() - idle[i];
            if (i == 0 || growth > row.peakMiB - row.idleMiB) {
                row.idleMiB = idle[i];
                row.peakMiB = samplers[i]->peakMiB();
                row.rssWhere = cluster ? instanceName(i) : "";
            }
        }
        if (cluster) {
            std::this_thread::sleep_for(kGapSettle);
            row.outcome.goals.insert(row.outcome.goals.begin(), busGapGoal(gapsBefore, busGaps(*cluster)));
        }
        const auto quiet = bystander.samples(1, 1);
        const auto attacked = bystander.samples(2);
        row.quietSamples = quiet.size();
        row.attackSamples = attacked.size();
        row.quietP99 = bench::percentile(quiet, 0.99);
        row.attackP99 = bench::percentile(attacked, 0.99);
        if (!bystander.lost().empty()) {
            row.bystanderNote = "bystander lost: " + bystander.lost();
        } else if (bystander.refused() > 0) {
            row.bystanderNote = "bystander commits refused: " + std::to_string(bystander.refused());
        }
        attack->finish(arena, row.outcome);
    } catch (const std::exception& e) {
        row.error = e.what();
    }
    attack.reset(); // its connections end before the server stops
    for (test::ServerProcess* server : servers->all) {
        if (!server->running()) {
            row.error += " (a server is gone)";
        } else if (const int exit = server->stop(std::chrono::seconds(15)); exit != 0) {
            row.serverExit = exit;
        }
    }
    if (!row.error.empty() || showLog) {
        std::fprintf(stderr, "%s: %s\n---- end of the server's stderr ----\n%s\n", row.name.c_str(),
                     row.error.empty() ? "the server's log" : row.error.c_str(), servers->logs().c_str());
    }
    return row;
}

} // namespace lunvik::bench::abuse
