#include "abuse/report.h"

#include "abuse/text.h"

#include <algorithm>
#include <cstdio>

namespace lunvik::bench::abuse {
namespace {

std::string cut(std::string text, std::size_t width) {
    return text.size() > width ? text.substr(0, width - 3) + "..." : text;
}

// Goal lines in the order they first appear, each with the rows that miss it.
struct Goals {
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;

    void add(const std::string& goal, const std::string& miss = "") {
        auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == goal; });
        if (line == lines.end()) {
            lines.push_back({goal, {}});
            line = lines.end() - 1;
        }
        if (!miss.empty()) {
            line->second.push_back(miss);
        }
    }
    void print() const {
        for (const auto& [goal, misses] : lines) {
            std::string list;
            for (const auto& miss : misses) {
                list += (list.empty() ? "" : ", ") + miss;
            }
            std::printf("goal: %-58s %s\n", goal.c_str(),
                        misses.empty() ? "met" : ("NOT MET (" + list + ")").c_str());
        }
    }
};

} // namespace

void printProgress(const Row& row, double seconds) {
    if (!row.skipped.empty()) {
        std::printf("  skipped: %s\n", row.skipped.c_str());
        return;
    }
    std::printf("  %s (%.0f s)\n",
                row.error.empty() ? row.outcome.detail.c_str() : ("error: " + row.error).c_str(), seconds);
    if (row.error.empty()) {
        std::printf(
            "  bystander commits: %zu quiet, %zu during the attack; the bench's own CPU meanwhile %.1f s "
            "in %.1f s\n",
            row.quietSamples, row.attackSamples, row.benchCpuSeconds, row.attackSeconds);
        for (const GoalCheck& check : row.outcome.goals) {
            std::printf("  %s: %s\n", check.goal.c_str(), check.figure.c_str());
        }
    }
    if (!row.bystanderNote.empty()) {
        std::printf("  %s\n", row.bystanderNote.c_str());
    }
    if (row.serverExit != 0) {
        std::printf("  a server exited with %d at its stop\n", row.serverExit);
    }
    std::fflush(stdout);
}

bool printReport(const std::vector<Row>& rows, double seconds) {
    std::printf("\n%-20s | %-44s | %-28s | %-28s | %s\n", "attack", "attacker saw",
                "server RSS MiB idle->peak", "bystander p99 ms quiet->attack", "victim pushes");
    std::printf("%s\n", std::string(20 + 3 + 44 + 3 + 28 + 3 + 28 + 3 + 13, '-').c_str());
    Goals goals;
    goals.add("peak RSS growth <= 128 MiB");
    goals.add("bystander p99 <= 3x quiet p99");
    goals.add("no push reaches a device the attackers do not own");
    bool failed = false;
    for (const Row& row : rows) {
        if (!row.skipped.empty()) {
            std::printf("%-20s | skipped: %s\n", row.name.c_str(), row.skipped.c_str());
            continue;
        }
        if (!row.error.empty()) {
            failed = true;
            std::printf("%-20s | could not run: %s\n", row.name.c_str(), row.error.c_str());
            continue;
        }
        const double growth = row.peakMiB - row.idleMiB;
        const double ratio = row.quietP99 > 0 ? row.attackP99 / row.quietP99 : 0;
        const std::string rss = (row.rssWhere.empty() ? "" : row.rssWhere + " ") + fixed(row.idleMiB) +
                                " -> " + fixed(row.peakMiB) + " (+" + fixed(growth, 0) + ")";
        const std::string latency =
            fixed(row.quietP99) + " -> " + fixed(row.attackP99) + " (" + fixed(ratio, 1) + "x)";
        const std::string pushes = row.outcome.victimPushes ? std::to_string(*row.outcome.victimPushes) : "-";
        std::printf("%-20s | %-44s | %-28s | %-28s | %s\n", row.name.c_str(),
                    cut(row.outcome.seen, 44).c_str(), rss.c_str(), latency.c_str(), pushes.c_str());
        if (growth > kRssGoalMiB) {
            goals.add("peak RSS growth <= 128 MiB", row.name + " +" + fixed(growth, 0) + " MiB");
        }
        if (!row.bystanderNote.empty() && row.bystanderNote.rfind("bystander lost", 0) == 0) {
            goals.add("bystander p99 <= 3x quiet p99", row.name + " (bystander lost)");
        } else if (ratio > kLatencyGoalRatio) {
            goals.add("bystander p99 <= 3x quiet p99", row.name + " " + fixed(ratio, 1) + "x");
        }
        if (row.outcome.victimPushes && *row.outcome.victimPushes > 0) {
            goals.add("no push reaches a device the attackers do not own",
                      row.name + " " + std::to_string(*row.outcome.victimPushes));
        }
        for (const GoalCheck& check : row.outcome.goals) {
            goals.add(check.goal, check.met ? "" : row.name + " " + check.figure);
        }
    }
    std::printf("\n");
    goals.print();
    std::printf("(p99 over the bystander's commits, counted from when each was due; %.0f s in all)\n",
                seconds);
    return !failed;
}

} // namespace lunvik::bench::abuse
