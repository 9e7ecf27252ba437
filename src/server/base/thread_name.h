// Names the calling thread, so that `top -H`, `perf` and a debugger tell the engine, the sync
// thread and the network loops apart. Linux keeps 15 characters; longer names are cut.
#pragma once

#include <string>

namespace lunvik::server {

void nameThisThread(const std::string& name);

} // namespace lunvik::server
