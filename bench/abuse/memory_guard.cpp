#include "abuse/memory_guard.h"

#include "abuse/probes.h"
#include "abuse/text.h"

#include <fstream>

namespace lunvik::bench::abuse {

double availableMiB() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            return kib / 1024;
        }
    }
    return -1;
}

std::string memoryStop(pid_t pid) {
    const double server = rssMiB(pid);
    if (server > kServerCapMiB) {
        return "the server passed " + fixed(kServerCapMiB / 1024, 0) + " GiB (" + fixed(server, 0) + " MiB)";
    }
    const double available = availableMiB();
    if (available >= 0 && available < kMachineFloorMiB) {
        return "the machine had " + fixed(available, 0) + " MiB available";
    }
    return {};
}

} // namespace lunvik::bench::abuse
