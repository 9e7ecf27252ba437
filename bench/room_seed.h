// Fills a room with many messages through the server's protocol, fast (pipelined batches), for the
// client benchmarks.
#pragma once

#include "support/server_process.h"
#include "support/ws_client.h"

#include <cstddef>
#include <string>

namespace lunvik::bench {

inline constexpr const char* kPassword = "correct-horse-7";

// One message add of `sender` into rooms/{room}/messages, as the chat writes it.
[[nodiscard]] boost::json::object messageWrite(const test::Account& sender, const std::string& room,
                                               std::size_t n);

// Adds `count` messages from a new account to the room; prints how long it took.
void seedRoom(const test::ServerProcess& server, const std::string& room, std::size_t count);

} // namespace lunvik::bench
