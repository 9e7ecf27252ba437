// Failures of the cloud services as the screens see them: a code, a message, and the text
// "[tag/code] message" that the sign-in screen shows.
#pragma once

#include "core/protocol.h"

#include <QString>
#include <exception>
#include <functional>
#include <string>

namespace lunvik::cloud {

inline constexpr const char* kAuthTag = "lunvik_auth";
inline constexpr const char* kDatabaseTag = "lunvik_database";

class CloudException : public std::exception {
public:
    CloudException(QString tag, QString code, QString message);

    [[nodiscard]] const QString& tag() const { return _tag; }
    [[nodiscard]] const QString& code() const { return _code; }
    [[nodiscard]] const QString& message() const { return _message; }
    // "[" + tag + "/" + code + "] " + message
    [[nodiscard]] QString text() const;
    [[nodiscard]] const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _tag;
    QString _code;
    QString _message;
    std::string _what;
};

// The authentication client's reading of a raw server failure. Code: "INVALID_LOGIN_CREDENTIALS" or
// "BLOCKING_FUNCTION_ERROR_RESPONSE" when the details are that word or the raw message contains it
// (tried in that order); otherwise the raw code without every "ERROR_", lower-cased, "_" -> "-".
// Message: the raw message after its last ": ", without a trailing " ]".
[[nodiscard]] CloudException authFailure(const core::wire::Failure& raw);
// The same form with the database client's tag; "unknown" when the raw code is empty.
[[nodiscard]] CloudException databaseFailure(const core::wire::Failure& raw);

// Where a failure goes that no caller is there to receive (a live query's callback that threw, a
// background message handler that failed): the application hands it to its uncaught-error handler.
// Until one is set, and after setting an empty one, it is a critical log line.
void setUncaughtErrorHandler(std::function<void(std::exception_ptr)> handler);
void reportUncaught(std::exception_ptr error);

} // namespace lunvik::cloud
