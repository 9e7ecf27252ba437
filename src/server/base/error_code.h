// The server's own view of a failure's code: an enum to compare and switch on, read from the code
// strings of core::Error and of a wire Failure. The wire and core keep their strings; only the
// server's decisions (try again, count as the store's, close the connection) look at the enum.
#pragma once

#include "core/error.h"
#include "core/protocol.h"

#include <string_view>

namespace lunvik::server {

enum class ErrorCode {
    Other, // a code the server does not decide on (an account code of docs/protocol.md, say)
    InvalidArgument,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    Unauthenticated,
    ResourceExhausted,
    FailedPrecondition,
    Aborted,     // lost a race with another writer: may be tried again
    Unavailable, // the storage (or a peer) could not be reached or could not do it
    Internal,
    Unimplemented,
    Malformed, // a frame that is not JSON at all
};

[[nodiscard]] ErrorCode errorCode(std::string_view code);
[[nodiscard]] inline ErrorCode errorCode(const core::Error& error) {
    return errorCode(error.code());
}
[[nodiscard]] inline ErrorCode errorCode(const core::wire::Failure& failure) {
    return errorCode(failure.code);
}
// The code of `error` when it is a core::Error, else Other.
[[nodiscard]] ErrorCode errorCode(const std::exception& error);

} // namespace lunvik::server
