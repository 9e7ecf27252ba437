// Server log lines on stderr. Never pass a password, session token or key to these.
#pragma once

#include <string>
#include <string_view>

namespace lunvik::server::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

void setLevel(Level level);
[[nodiscard]] bool enabled(Level level);
// Parses "debug", "info", "warn", "error", "off"; false when unknown.
[[nodiscard]] bool parseLevel(std::string_view text, Level& out);
void write(Level level, std::string_view message);

// A URL fit for a log line: any user and password before its host left out.
[[nodiscard]] std::string withoutCredentials(std::string_view url);

inline void debug(std::string_view m) {
    write(Level::Debug, m);
}
inline void info(std::string_view m) {
    write(Level::Info, m);
}
inline void warn(std::string_view m) {
    write(Level::Warn, m);
}
inline void error(std::string_view m) {
    write(Level::Error, m);
}

} // namespace lunvik::server::log
