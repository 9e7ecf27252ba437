// Room ids from writes: the pair room id of two uids is the same whichever of the two computes it,
// for any bytes. (Mixed UTF-8 and other bytes are not ordered transitively, so the order is for
// pairs only, never for sorting.)
#include "core/rooms.h"

#include "fuzz_support.h"

using namespace lunvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    // Two uids, split at the first NUL byte.
    const std::size_t split = text.find('\0');
    const std::string_view a = text.substr(0, split);
    const std::string_view b = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

    const std::string ab = core::privateRoomId(a, b);
    LUNVIK_FUZZ_CHECK(ab == core::privateRoomId(b, a));
    LUNVIK_FUZZ_CHECK(ab.size() == a.size() + b.size() + 1);

    LUNVIK_FUZZ_CHECK(!core::lessByUtf16(a, a));
    LUNVIK_FUZZ_CHECK(!(core::lessByUtf16(a, b) && core::lessByUtf16(b, a)));
    (void)core::isPublicRoom(a);
    return 0;
}
