#include "server/base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace lunvik::server::log {
namespace {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_mutex;

const char* name(Level level) {
    switch (level) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Warn:
        return "warn";
    case Level::Error:
        return "error";
    case Level::Off:
        break;
    }
    return "off";
}
} // namespace

void setLevel(Level level) {
    g_level = static_cast<int>(level);
}
bool enabled(Level level) {
    return level != Level::Off && static_cast<int>(level) >= g_level.load();
}

bool parseLevel(std::string_view text, Level& out) {
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off}) {
        if (text == name(l)) {
            out = l;
            return true;
        }
    }
    return false;
}

void write(Level level, std::string_view message) {
    if (!enabled(level)) {
        return;
    }
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::lock_guard lock(g_mutex);
    std::fprintf(stderr, "%s %s %.*s\n", stamp, name(level), static_cast<int>(message.size()),
                 message.data());
}

std::string withoutCredentials(std::string_view url) {
    // A list of addresses (nats://a,nats://b): each its own.
    if (const auto comma = url.find(','); comma != std::string_view::npos) {
        return withoutCredentials(url.substr(0, comma)) + "," + withoutCredentials(url.substr(comma + 1));
    }
    const auto scheme = url.find("://");
    const std::size_t hostFrom = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto at = url.find('@', hostFrom);
    const auto slash = url.find('/', hostFrom);
    if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
        return std::string(url);
    }
    return std::string(url.substr(0, hostFrom)) + std::string(url.substr(at + 1));
}

} // namespace lunvik::server::log
