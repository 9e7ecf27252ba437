// A task's end as a test reads it: its value, or the text of its failure (a CloudException's own
// text, which is what the screens show).
#pragma once

#include "cloud/errors.h"
#include "qt_support/task_wait.h"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace lunvik::test {

struct Done {};

template <typename T> struct Settled {
    std::optional<std::conditional_t<std::is_void_v<T>, Done, T>> value;
    std::optional<std::string> error;
};

inline std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const cloud::CloudException& e) {
        return e.text().toStdString();
    } catch (const std::exception& e) {
        return std::string("not a CloudException: ") + e.what();
    }
}

// Waits for a started task (see start()) and reads its end.
template <typename T> Settled<T> settled(const std::shared_ptr<Outcome<T>>& started) {
    Settled<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            finished(started);
            out.value = Done{};
        } else {
            out.value = finished(started);
        }
    } catch (...) {
        out.error = failureText(std::current_exception());
    }
    return out;
}

// Runs a task to its end.
template <typename T> Settled<T> run(QCoro::Task<T> task) {
    return settled(start(std::move(task)));
}

} // namespace lunvik::test
