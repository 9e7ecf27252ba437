// What the checker reads straight from PostgreSQL: the writers' messages and profiles as the
// documents table holds them, on a connection of its own (libpq; a multi-host conninfo with
// target_session_attrs=read-write finds the primary).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <string>

namespace lunvik::campaign {

struct StoredMessage {
    std::string uid;
    std::int64_t n = 0;
    std::uint64_t seq = 0;
};

struct StoreView {
    std::map<std::string, StoredMessage> messages;       // by document id
    std::map<std::string, boost::json::object> profiles; // by uid
};

// Throws std::runtime_error with PostgreSQL's message when it cannot read.
[[nodiscard]] StoreView readStore(const std::string& conninfo);

} // namespace lunvik::campaign
