// The abuse bench's table of rows and its goal lines.
#pragma once

#include "abuse/runner.h"

#include <vector>

namespace lunvik::bench::abuse {

inline constexpr double kRssGoalMiB = 128;
inline constexpr double kLatencyGoalRatio = 3;

// One attack's lines as it ends: its figures, the bystander's sample counts, notes.
void printProgress(const Row& row, double seconds);
// The table and one line per goal; false when a row could not run.
bool printReport(const std::vector<Row>& rows, double seconds);

} // namespace lunvik::bench::abuse
