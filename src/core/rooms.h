// The rooms as client and server both see them: the public rooms by name, and the id of a pair's
// private room.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lunvik::core {

// In the order the room list shows them; each name is also the room's id.
inline constexpr std::array<std::string_view, 3> kPublicRooms = {"Genel", "Oyun", "Arkadaşlar"};

[[nodiscard]] bool isPublicRoom(std::string_view room);

// The two uids (UTF-8) joined by "_", the smaller first, where smaller is earlier by UTF-16 code
// units (the order every client has always used); the same whichever of the two computes it.
[[nodiscard]] std::string privateRoomId(std::string_view a, std::string_view b);

// a < b by UTF-16 code units; text that is not UTF-8 compares by its bytes.
[[nodiscard]] bool lessByUtf16(std::string_view a, std::string_view b);

} // namespace lunvik::core
