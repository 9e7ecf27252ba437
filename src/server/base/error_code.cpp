#include "server/base/error_code.h"

#include <array>
#include <utility>

namespace lunvik::server {

ErrorCode errorCode(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, ErrorCode>, 12> kCodes{{
        {"invalid-argument", ErrorCode::InvalidArgument},
        {"not-found", ErrorCode::NotFound},
        {"already-exists", ErrorCode::AlreadyExists},
        {"permission-denied", ErrorCode::PermissionDenied},
        {"unauthenticated", ErrorCode::Unauthenticated},
        {"resource-exhausted", ErrorCode::ResourceExhausted},
        {"failed-precondition", ErrorCode::FailedPrecondition},
        {"aborted", ErrorCode::Aborted},
        {"unavailable", ErrorCode::Unavailable},
        {"internal", ErrorCode::Internal},
        {"unimplemented", ErrorCode::Unimplemented},
        {"malformed", ErrorCode::Malformed},
    }};
    for (const auto& [text, value] : kCodes) {
        if (text == code) {
            return value;
        }
    }
    return ErrorCode::Other;
}

ErrorCode errorCode(const std::exception& error) {
    const auto* coded = dynamic_cast<const core::Error*>(&error);
    return coded != nullptr ? errorCode(*coded) : ErrorCode::Other;
}

} // namespace lunvik::server
