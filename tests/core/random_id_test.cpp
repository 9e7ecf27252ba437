/*
 * Checks the shape and spread of random document ids and hex tokens by drawing them, so the
 * results differ from run to run and the limits must leave room for chance.
 */
#include "core/random_id.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace lunvik::core {
namespace {

TEST(RandomId, DocumentIdsUseTheWholeAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::map<char, int> seen;
    std::set<std::string> ids;
    for (int i = 0; i < 5000; ++i) {
        const std::string id = newDocumentId();
        ASSERT_EQ(id.size(), 20u);
        for (char c : id) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << "unexpected character in " << id;
            ++seen[c];
        }
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 5000u);
    // 100000 draws: each character is expected about 1600 times, so a missing or rare one means
    // a wrong range rather than chance.
    EXPECT_EQ(seen.size(), alphabet.size());
    for (const auto& [c, count] : seen) {
        // The expected count is 100000 / 62, about 1613, with a standard deviation near 40, so
        // both bounds lie roughly ten deviations away.
        EXPECT_GT(count, 1200) << c;
        EXPECT_LT(count, 2000) << c;
    }
}

TEST(RandomId, HexHasTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(randomHex(0), "");
    const std::string token = randomHex(32);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // Two draws of 32 random bytes practically never coincide, so equality means a repeated
    // output.
    EXPECT_NE(randomHex(32), token);
}

} // namespace
} // namespace lunvik::core
