// How the abuse bench words its figures: fixed digits, tallies of codes, what an attacker saw.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace lunvik::bench::abuse {

[[nodiscard]] double msSince(std::chrono::steady_clock::time_point start);
[[nodiscard]] std::string fixed(double value, int digits = 1);
// "CODE xN, CODE xM" of a tally; "" when empty.
[[nodiscard]] std::string tallyText(const std::map<std::string, int>& tally);
// What the attacker saw of the tally: the refusals, else "accepted".
[[nodiscard]] std::string seenOf(const std::map<std::string, int>& tally);

} // namespace lunvik::bench::abuse
