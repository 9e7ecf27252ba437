// What every SQLite connection of the server shares.
#pragma once

namespace lunvik::server {

// How long a statement waits for a lock that another connection holds before it fails with BUSY.
inline constexpr int kSqliteBusyTimeoutMs = 5000;

} // namespace lunvik::server
