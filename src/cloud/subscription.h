// Ends a stream subscription when dropped (or on cancel()); move-only.
#pragma once

#include <functional>
#include <utility>

namespace lunvik::cloud {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
    // The source is emptied, so its destructor does not end the stream that moved here.
    Subscription(Subscription&& other) noexcept : _cancel(std::exchange(other._cancel, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            // The stream held so far is ended first; overwriting _cancel would leave it running.
            cancel();
            _cancel = std::exchange(other._cancel, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        // Emptied before the call, so a second cancel(), even from inside the callback, does
        // nothing.
        if (auto c = std::exchange(_cancel, nullptr)) {
            c();
        }
    }
    [[nodiscard]] bool active() const { return static_cast<bool>(_cancel); }

private:
    std::function<void()> _cancel;
};

} // namespace lunvik::cloud
