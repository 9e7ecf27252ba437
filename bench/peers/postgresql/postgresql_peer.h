// PostgreSQL 15 given the throughput preset's load: a server of its own in a temporary folder (or
// one already running), one row insert per commit, pipelined over libpq.
#pragma once

#include "peer.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace lunvik::bench {

// Starts a private server, runs `shape` against it and stops it again. Returns a result with
// `skipped` set when PostgreSQL is not installed; throws std::runtime_error when the server cannot
// be started or the load cannot be set up (the folder is removed either way).
DurableResult runPostgresqlDurable(const DurableShape& shape);

// The same load against a server that is already running (a primary with its standbys, say), in a
// schema of its own (lunvik_peer, made afresh and dropped after). The server's CPU is that of the
// process trees `cpuOf` (postmasters); none: not measured. Throws std::runtime_error when it cannot
// connect or set up.
DurableResult runPostgresqlDurableAt(const DurableShape& shape, const std::string& conninfo,
                                     const std::vector<pid_t>& cpuOf);

} // namespace lunvik::bench
