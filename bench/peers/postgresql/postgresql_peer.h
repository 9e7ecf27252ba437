// PostgreSQL 15 given the throughput preset's load: a server of its own in a temporary folder, one
// row insert per commit, pipelined over libpq.
#pragma once

#include "peer.h"

namespace lunvik::bench {

// Starts a private server, runs `shape` against it and stops it again. Returns a result with
// `skipped` set when PostgreSQL is not installed; throws std::runtime_error when the server cannot
// be started or the load cannot be set up (the folder is removed either way).
DurableResult runPostgresqlDurable(const DurableShape& shape);

} // namespace lunvik::bench
