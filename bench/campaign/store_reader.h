// What the checker reads straight from PostgreSQL: the writers' messages as the documents table
// holds them, on a connection of its own (libpq; a multi-host conninfo with
// target_session_attrs=read-write finds the primary).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace lunvik::campaign {

struct StoredMessage {
    std::string uid;
    std::int64_t n = 0;
    std::string part; // "", "b" or "r" (common.h)
    std::uint64_t seq = 0;
};

struct StoreView {
    std::map<std::string, StoredMessage> messages; // by document id
};

// Throws std::runtime_error with PostgreSQL's message when it cannot read.
[[nodiscard]] StoreView readStore(const std::string& conninfo);

} // namespace lunvik::campaign
