// How many file transfers may run at once (from one address and in all), and how slowly one may
// move before it is ended. Plain C++ (no Beast): the file routes hold a slot for each transfer and
// ask its pace for the time by which the next read or write must be done.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lunvik::server {

struct TransferLimitsOptions {
    unsigned maxPerAddress = 16; // uploads and downloads from one address (an IPv6 /64 counts as one)
    unsigned maxTotal = 1024;    // uploads and downloads from everyone
    std::uint64_t minBytesPerSecond = 8192;  // on average, after the first grace period
    std::chrono::milliseconds grace{30'000}; // the longest a transfer may move nothing
};

class TransferPace;

class TransferLimits {
    struct State;

public:
    enum class Refusal { None, Address, Total };

    // Held for one transfer; gives its place back when destroyed. Empty when refused.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        [[nodiscard]] explicit operator bool() const { return _state != nullptr; }
        [[nodiscard]] Refusal refusal() const { return _refusal; }

    private:
        friend class TransferLimits;
        void release();
        std::shared_ptr<State> _state; // keeps the counts alive should a slot outlive its limits
        std::string _key;
        Refusal _refusal = Refusal::None;
    };

    explicit TransferLimits(TransferLimitsOptions options);
    [[nodiscard]] const TransferLimitsOptions& options() const { return _options; }

    // A slot for a transfer from `address` (as the peer's IP text), or an empty one saying why not.
    // Thread-safe.
    [[nodiscard]] Slot acquire(std::string_view address);
    // The pace of a transfer that starts now.
    [[nodiscard]] TransferPace pace() const;

    [[nodiscard]] unsigned inUse(std::string_view address) const;
    [[nodiscard]] unsigned total() const;

    // What counts as one address: an IPv4 address as it is, an IPv6 address by its /64 (one
    // subscriber usually holds a whole /64), an IPv4-mapped IPv6 address as its IPv4 address.
    [[nodiscard]] static std::string addressKey(std::string_view address);

private:
    TransferLimitsOptions _options;
    std::shared_ptr<State> _state;
};

// The time by which a transfer's next read or write must be done: it may move nothing for `grace`
// at a time, and after its first `grace` it must have moved `minRate` bytes a second on average.
// A minimum rate of 0 leaves only the idle bound.
class TransferPace {
public:
    using Clock = std::chrono::steady_clock;

    TransferPace(std::uint64_t minBytesPerSecond, std::chrono::milliseconds grace,
                 Clock::time_point start = Clock::now());
    [[nodiscard]] Clock::time_point start() const { return _start; }

    // For an operation that completes once `pending` more bytes have moved (0 for a read that
    // completes at its first bytes), after `moved` bytes so far.
    [[nodiscard]] Clock::time_point deadline(std::uint64_t moved, std::uint64_t pending = 0,
                                             Clock::time_point now = Clock::now()) const;

private:
    std::uint64_t _minRate;
    std::chrono::milliseconds _grace;
    Clock::time_point _start;
};

} // namespace lunvik::server
