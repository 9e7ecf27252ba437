// The rooms both sides agree on: public names and the private room of a pair.
#include "core/rooms.h"

#include <gtest/gtest.h>
#include <vector>

namespace lunvik::core {
namespace {

TEST(Rooms, APairsRoomIdIsTheSameWhoeverComputesItInUtf16Order) {
    struct Case {
        std::string a, b, expected;
    };
    const std::vector<Case> cases = {
        {"b", "a", "a_b"},
        {"x", "x", "x_x"},
        {"Z", "a", "Z_a"},
        {"abc", "ab", "ab_abc"},
        {"é", "z", "z_é"},
        // By UTF-8 bytes U+FF5E (EF BD 9E) would come first; by UTF-16 code units the surrogate
        // pair of U+1F600 (D83D) does, as every client computes it.
        {"\uFF5E", "😀", "😀_\uFF5E"},
        // Not UTF-8: by bytes.
        {std::string("\xFF"), "a", std::string("a_\xFF")},
        // Overlong forms and encoded surrogates or code points past U+10FFFF are not UTF-8 either,
        // so texts that decode alike still get one id in either order.
        {"A", std::string("\xC1\x81"), std::string("A_\xC1\x81")},
        {std::string("\xE0\x81\x81"), std::string("\xC1\x81"), std::string("\xC1\x81_\xE0\x81\x81")},
        {std::string("\xF4\x90\x80\x80"), std::string("\xED\xB0\x80\xED\xB0\x80"),
         std::string("\xED\xB0\x80\xED\xB0\x80_\xF4\x90\x80\x80")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(privateRoomId(c.a, c.b), c.expected) << c.a << " " << c.b;
        EXPECT_EQ(privateRoomId(c.b, c.a), c.expected) << c.b << " " << c.a;
    }
}

TEST(Rooms, ThePublicRoomsAreTheThreeNames) {
    for (const char* room : {"Genel", "Oyun", "Arkadaşlar"}) {
        EXPECT_TRUE(isPublicRoom(room)) << room;
    }
    for (const char* room : {"genel", "Arkadaslar", "", "a_b"}) {
        EXPECT_FALSE(isPublicRoom(room)) << room;
    }
}

} // namespace
} // namespace lunvik::core
