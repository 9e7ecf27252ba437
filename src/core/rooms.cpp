#include "core/rooms.h"

#include <algorithm>
#include <optional>

namespace lunvik::core {
namespace {

// The UTF-16 code units of UTF-8 text; nullopt when it is not UTF-8.
std::optional<std::u16string> utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            cp = lead;
            length = 1;
        } else if ((lead >> 5) == 0x6) {
            cp = lead & 0x1F;
            length = 2;
        } else if ((lead >> 4) == 0xE) {
            cp = lead & 0x0F;
            length = 3;
        } else if ((lead >> 3) == 0x1E) {
            cp = lead & 0x07;
            length = 4;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 0x2) {
                return std::nullopt;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8: let through, two
        // texts would read as the same code units and their pair id would depend on the order given.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return std::nullopt;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

} // namespace

bool isPublicRoom(std::string_view room) {
    return std::find(kPublicRooms.begin(), kPublicRooms.end(), room) != kPublicRooms.end();
}

bool lessByUtf16(std::string_view a, std::string_view b) {
    const auto ua = utf16(a);
    const auto ub = utf16(b);
    if (!ua || !ub) {
        return a < b;
    }
    return *ua < *ub;
}

std::string privateRoomId(std::string_view a, std::string_view b) {
    const bool aFirst = lessByUtf16(a, b);
    std::string id(aFirst ? a : b);
    id += '_';
    id += aFirst ? b : a;
    return id;
}

} // namespace lunvik::core
