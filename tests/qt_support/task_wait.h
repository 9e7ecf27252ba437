// Driving the event loop from a test: waiting for a condition, letting queued work run, and
// waiting for a coroutine's end (its failure rethrown).
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <type_traits>

namespace lunvik::test {

using namespace std::chrono_literals;

inline constexpr auto kWait = 15s;

inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
    QDeadlineTimer deadline(timeout);
    QTimer wake; // so that the wait below comes back to look at the deadline
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Lets queued work run for a while (to see that nothing more arrives).
inline void settle(std::chrono::milliseconds period = 300ms) {
    QDeadlineTimer deadline(period);
    (void)spinUntil([&] { return deadline.hasExpired(); }, period + 1s);
}

// A started task whose end the test can wait for.
template <typename T> struct Outcome {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
};

template <typename T> QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out->value = true;
        } else {
            out->value = co_await task;
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

template <typename T> std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
    auto out = std::make_shared<Outcome<T>>();
    (void)collect(std::move(task), out);
    return out;
}

// Waits for the task; its failure is rethrown.
template <typename T> auto finished(const std::shared_ptr<Outcome<T>>& out) {
    if (!spinUntil([&] { return out->done; })) {
        throw std::runtime_error("timed out waiting for the task to end");
    }
    if (out->error) {
        std::rethrow_exception(out->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*out->value);
    }
}

template <typename T> auto await(QCoro::Task<T> task) {
    return finished(start(std::move(task)));
}

} // namespace lunvik::test
