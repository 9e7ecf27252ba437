// Runs one attack on a fresh server (or a fresh pair of instances) and keeps its row of the report.
#pragma once

#include "abuse/attack.h"

#include <memory>
#include <string>

namespace lunvik::bench::abuse {

// Enough commits that a p99 is not one of the few slowest of a phase, also of an attack that lasts a
// second or two: 600 in the quiet phase.
inline constexpr double kBystanderPerSecond = 100;
inline constexpr auto kQuietPhase = 6s;

struct Row {
    std::string name;
    bool clustered = false;
    Outcome outcome;
    double idleMiB = 0;
    double peakMiB = 0;
    std::string rssWhere; // a cluster row's instance whose memory grew most
    double quietP99 = 0;
    double attackP99 = 0;
    std::size_t quietSamples = 0;
    std::size_t attackSamples = 0;
    double attackSeconds = 0;
    double benchCpuSeconds = 0; // the bench's own, all its threads, while the attack ran
    std::string bystanderNote;  // lost connection, refused commits
    std::string error;          // the attack could not run
    std::string skipped;        // why a cluster row did not run
    int serverExit = 0;
};

[[nodiscard]] Row runOne(std::unique_ptr<Attack> attack, double scale, bool showLog);

} // namespace lunvik::bench::abuse
