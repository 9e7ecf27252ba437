// The server decides on codes as an enum; the strings stay those of the wire.
#include "server/base/error_code.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace lunvik::server {
namespace {

TEST(ErrorCode, WireCodesReadAsTheirEnumAndOthersAsOther) {
    EXPECT_EQ(errorCode("aborted"), ErrorCode::Aborted);
    EXPECT_EQ(errorCode("unavailable"), ErrorCode::Unavailable);
    EXPECT_EQ(errorCode("internal"), ErrorCode::Internal);
    EXPECT_EQ(errorCode("malformed"), ErrorCode::Malformed);
    EXPECT_EQ(errorCode("permission-denied"), ErrorCode::PermissionDenied);
    EXPECT_EQ(errorCode("resource-exhausted"), ErrorCode::ResourceExhausted);
    EXPECT_EQ(errorCode("email-already-in-use"), ErrorCode::Other);
    EXPECT_EQ(errorCode(""), ErrorCode::Other);
    EXPECT_EQ(errorCode(core::Error("aborted", "lost a race")), ErrorCode::Aborted);
    EXPECT_EQ(errorCode(core::wire::Failure{"unavailable", "busy", {}}), ErrorCode::Unavailable);
    const std::exception& plain = std::runtime_error("no code");
    EXPECT_EQ(errorCode(plain), ErrorCode::Other);
    const core::Error coded("internal", "x");
    EXPECT_EQ(errorCode(static_cast<const std::exception&>(coded)), ErrorCode::Internal);
}

} // namespace
} // namespace lunvik::server
