// The one place a failure nobody handled ends up: it is logged (lunvik.uncaught, critical) and
// nothing is shown to the user.
#pragma once

#include <QCoro/QCoroTask>
#include <exception>

namespace lunvik::ui {

void reportUncaught(const std::exception& error);
// Any exception, including ones not derived from std::exception; a null pointer logs nothing.
void reportUncaught(std::exception_ptr error);

// Runs a handler without waiting for it; whatever it throws goes to reportUncaught. The handler
// starts at once and keeps running after the caller returns, so it must guard its own object
// (a QPointer checked after each co_await).
void spawn(QCoro::Task<> task);

} // namespace lunvik::ui
