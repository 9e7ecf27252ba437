// A room of large messages written into a data folder by a server of its own without the per-account
// rates (a room of 100 MB would take one account 100 s at the default byte rate), so that the
// attack's server starts on it at its defaults.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <filesystem>
#include <string>

namespace lunvik::bench::abuse {

// The room of 100 messages of about 1 MB that the relisten attacks use (at scale 1).
inline constexpr std::size_t kLargeMessageBytes = 1'000'000;
inline constexpr const char* kLargeRoom = "Genel";

// The chat's query of a room: its messages, newest first.
[[nodiscard]] boost::json::object chatQuery(const std::string& room);

// `messages` messages of a text of `textBytes` into rooms/`room`/messages, in batches near the
// default batch bound. Throws std::runtime_error when the seeding server refuses.
void seedLargeRoom(const std::filesystem::path& dataDir, const std::string& room, int messages,
                   std::size_t textBytes);

} // namespace lunvik::bench::abuse
