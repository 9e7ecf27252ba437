/*
 * Checks percent-encoding in both directions, with unreserved characters left alone and other
 * bytes written as upper-case hex pairs.
 */
#include "core/percent_encoding.h"

#include <gtest/gtest.h>

namespace lunvik::core {
namespace {

TEST(PercentEncodingTest, EncodesAllButUnreservedAndDecodesBack) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"files/1734350000000_plan.pdf", "files%2F1734350000000_plan.pdf"},
        {"a b+c&d#e", "a%20b%2Bc%26d%23e"},
        {"kedi ş.png", "kedi%20%C5%9F.png"},
        {"-._~", "-._~"},
        {"", ""},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(percentEncode(plain), encoded);
        EXPECT_EQ(percentDecode(encoded), plain);
    }
    EXPECT_EQ(percentDecode("a+b"), "a+b") << "a plus is a plus";
    // A percent sign needs two hex digits after it; a cut or non-hex escape makes the whole result
    // nullopt instead of passing through.
    for (const char* broken : {"%", "%2", "%zz", "ab%G1"}) {
        EXPECT_EQ(percentDecode(broken), std::nullopt) << broken;
    }
}

} // namespace
} // namespace lunvik::core
