// When an attack that grows a server's memory must stop, long before the shared machine runs out:
// the server past a cap, or the machine's available memory low.
#pragma once

#include <string>
#include <sys/types.h>

namespace lunvik::bench::abuse {

inline constexpr double kServerCapMiB = 4096;
inline constexpr double kMachineFloorMiB = 4096;

// MemAvailable of /proc/meminfo in MiB (-1 when unreadable).
[[nodiscard]] double availableMiB();
// Why the attack on `pid` should stop now; "" while it may go on.
[[nodiscard]] std::string memoryStop(pid_t pid);

} // namespace lunvik::bench::abuse
