#include "abuse/text.h"

#include <cstdio>

namespace lunvik::bench::abuse {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string tallyText(const std::map<std::string, int>& tally) {
    std::string text;
    for (const auto& [code, count] : tally) {
        text += (text.empty() ? "" : ", ") + code + " x" + std::to_string(count);
    }
    return text;
}

std::string seenOf(const std::map<std::string, int>& tally) {
    std::map<std::string, int> refusals = tally;
    refusals.erase("ok");
    return refusals.empty() ? "accepted" : tallyText(refusals);
}

} // namespace lunvik::bench::abuse
