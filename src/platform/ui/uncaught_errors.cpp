/*
 * Catches what a detached coroutine throws: spawn hands its task to guarded, which awaits it
 * inside a try and passes the exception to reportUncaught.
 */
#include "platform/ui/uncaught_errors.h"

#include <QLoggingCategory>
#include <QString>

namespace lunvik::ui {

namespace {

Q_LOGGING_CATEGORY(lcUncaught, "lunvik.uncaught")

QCoro::Task<> guarded(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (const std::exception& error) {
        reportUncaught(error);
    } catch (...) {
        reportUncaught(std::current_exception());
    }
}

} // namespace

void reportUncaught(const std::exception& error) {
    qCCritical(lcUncaught).noquote() << "Uncaught error:" << QString::fromUtf8(error.what());
}

void reportUncaught(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined behaviour.
    if (!error) {
        return;
    }
    try {
        // An exception_ptr has no message to read; rethrowing brings the type back for the catches
        // to sort.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        reportUncaught(e);
    } catch (...) {
        qCCritical(lcUncaught).noquote() << "Uncaught error: an exception of unknown type";
    }
}

void spawn(QCoro::Task<> task) {
    // The returned task is dropped on purpose: QCoro then frees the coroutine when it finishes.
    (void)guarded(std::move(task));
}

} // namespace lunvik::ui
