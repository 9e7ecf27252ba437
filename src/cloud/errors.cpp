/*
 * Turns raw server failures into CloudException objects and gives errors that no caller receives a
 * place to go. authFailure() derives both code and message from the raw text, while
 * databaseFailure() passes them on nearly unchanged. The uncaught-error handler is one function
 * shared by the whole program: setUncaughtErrorHandler() replaces it and reportUncaught() calls
 * it, or logs when it is empty.
 */
#include "cloud/errors.h"

#include <QDebug>
#include <array>

namespace lunvik::cloud {

namespace {

// Words the account service uses to say more than its code does; the first one found wins.
constexpr std::array<const char*, 2> kCodeWords = {"INVALID_LOGIN_CREDENTIALS",
                                                   "BLOCKING_FUNCTION_ERROR_RESPONSE"};

// Each word is tried against details and message before the next word, so the order of kCodeWords
// decides when both occur. Without a match the raw code is reshaped: "ERROR_WRONG_PASSWORD"
// becomes "wrong-password".
QString authCode(const core::wire::Failure& raw) {
    const QString message = QString::fromStdString(raw.message);
    const QString details = raw.details ? QString::fromStdString(*raw.details) : QString();
    for (const char* word : kCodeWords) {
        const QString w = QString::fromLatin1(word);
        if (details == w || message.contains(w)) {
            return w;
        }
    }
    QString code = QString::fromStdString(raw.code);
    code.remove(QStringLiteral("ERROR_"));
    code = code.toLower();
    code.replace(QLatin1Char('_'), QLatin1Char('-'));
    return code;
}

// Raw messages may carry a prefix chain ("CODE : detail: text ]"); only the last part is for people.
QString authMessage(const core::wire::Failure& raw) {
    QString message = QString::fromStdString(raw.message);
    // For "CODE : detail: text ]" the last ": " stands before "text ]", and the chop below leaves
    // "text".
    const qsizetype colon = message.lastIndexOf(QStringLiteral(": "));
    if (colon >= 0) {
        message = message.mid(colon + 2);
    }
    if (message.endsWith(QStringLiteral(" ]"))) {
        message.chop(2);
    }
    return message;
}

} // namespace

// text() reads the three strings, so _what must stay declared after them in the class. Keeping the
// result lets what() return a pointer that lives as long as the exception.
CloudException::CloudException(QString tag, QString code, QString message)
    : _tag(std::move(tag)), _code(std::move(code)), _message(std::move(message)),
      _what(text().toStdString()) {}

QString CloudException::text() const {
    return QLatin1Char('[') + _tag + QLatin1Char('/') + _code + QStringLiteral("] ") + _message;
}

CloudException authFailure(const core::wire::Failure& raw) {
    return CloudException(QString::fromLatin1(kAuthTag), authCode(raw), authMessage(raw));
}

CloudException databaseFailure(const core::wire::Failure& raw) {
    QString code = raw.code.empty() ? QStringLiteral("unknown") : QString::fromStdString(raw.code);
    return CloudException(QString::fromLatin1(kDatabaseTag), std::move(code),
                          QString::fromStdString(raw.message));
}

namespace {

std::function<void(std::exception_ptr)>& uncaughtHandler() {
    static std::function<void(std::exception_ptr)> handler;
    return handler;
}

} // namespace

void setUncaughtErrorHandler(std::function<void(std::exception_ptr)> handler) {
    uncaughtHandler() = std::move(handler);
}

void reportUncaught(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined, so it is dropped here.
    if (!error) {
        return;
    }
    if (const auto& handler = uncaughtHandler()) {
        handler(error);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        qCritical().noquote() << "Uncaught error:" << e.what();
    } catch (...) {
        qCritical() << "Uncaught error of unknown type";
    }
}

} // namespace lunvik::cloud
