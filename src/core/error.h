// The one failure type of core: a code from the shared vocabulary and a message for people.
#pragma once

#include <stdexcept>
#include <string>

namespace lunvik::core {

// Codes: "invalid-argument", "not-found", "already-exists", "permission-denied", "unauthenticated",
// "resource-exhausted", "failed-precondition", "aborted", "unavailable", "internal", and the
// account codes in docs/protocol.md.
class Error : public std::runtime_error {
public:
    Error(std::string code, const std::string& message)
        : std::runtime_error(message), _code(std::move(code)) {}
    [[nodiscard]] const std::string& code() const { return _code; }

private:
    std::string _code;
};

[[noreturn]] inline void fail(std::string code, const std::string& message) {
    throw Error(std::move(code), message);
}

} // namespace lunvik::core
