// How many network threads a server takes when not told, from the CPUs it may run on.
#pragma once

namespace lunvik::server {

// The CPUs this process may run on (`taskset` limits them), not all the machine's.
[[nodiscard]] unsigned usableCores();

// Half of them, at least one: a network thread's writes also cost the kernel's sending work on its
// core, and the engine and sync threads need cores of their own. With one thread for every core but
// one, the highest rate kept fell to under half of what 4 or 8 threads kept on 15 cores
// (docs/scaling.md).
[[nodiscard]] unsigned defaultNetworkThreads();

} // namespace lunvik::server
