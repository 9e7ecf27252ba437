#include "server/files/transfer_limits.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace lunvik::server {

struct TransferLimits::State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, unsigned> byAddress;
    unsigned total = 0;
};

TransferLimits::Slot::Slot(Slot&& other) noexcept
    : _state(std::move(other._state)), _key(std::move(other._key)), _refusal(other._refusal) {
    other._state.reset();
}

TransferLimits::Slot& TransferLimits::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        _state = std::move(other._state);
        _key = std::move(other._key);
        _refusal = other._refusal;
        other._state.reset();
    }
    return *this;
}

TransferLimits::Slot::~Slot() {
    release();
}

void TransferLimits::Slot::release() {
    if (!_state) {
        return;
    }
    {
        std::lock_guard lock(_state->mutex);
        auto it = _state->byAddress.find(_key);
        if (it != _state->byAddress.end() && --it->second == 0) {
            _state->byAddress.erase(it);
        }
        _state->total -= std::min(_state->total, 1u);
    }
    _state.reset();
}

TransferLimits::TransferLimits(TransferLimitsOptions options)
    : _options(options), _state(std::make_shared<State>()) {}

TransferLimits::Slot TransferLimits::acquire(std::string_view address) {
    Slot slot;
    std::string key = addressKey(address);
    std::lock_guard lock(_state->mutex);
    if (_state->total >= _options.maxTotal) {
        slot._refusal = Refusal::Total;
        return slot;
    }
    unsigned& mine = _state->byAddress[key];
    if (mine >= _options.maxPerAddress) {
        if (mine == 0) {
            _state->byAddress.erase(key); // a bound of 0 leaves no entry behind
        }
        slot._refusal = Refusal::Address;
        return slot;
    }
    ++mine;
    ++_state->total;
    slot._state = _state;
    slot._key = std::move(key);
    return slot;
}

TransferPace TransferLimits::pace() const {
    return TransferPace(_options.minBytesPerSecond, _options.grace);
}

unsigned TransferLimits::inUse(std::string_view address) const {
    std::lock_guard lock(_state->mutex);
    auto it = _state->byAddress.find(addressKey(address));
    return it == _state->byAddress.end() ? 0 : it->second;
}

unsigned TransferLimits::total() const {
    std::lock_guard lock(_state->mutex);
    return _state->total;
}

std::string TransferLimits::addressKey(std::string_view address) {
    std::string text(address.substr(0, address.find('%'))); // no zone index: fe80::1%eth0
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
        return text;
    }
    char out[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
    }
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) + "/64" : text;
}

TransferPace::TransferPace(std::uint64_t minBytesPerSecond, std::chrono::milliseconds grace,
                           Clock::time_point start)
    : _minRate(minBytesPerSecond), _grace(grace), _start(start) {}

TransferPace::Clock::time_point TransferPace::deadline(std::uint64_t moved, std::uint64_t pending,
                                                       Clock::time_point now) const {
    const auto idle = now + _grace;
    if (_minRate == 0) {
        return idle;
    }
    auto at = [this](std::uint64_t bytes) {
        // Whole milliseconds: a rate of a few bytes a second still gives a finite time.
        const auto ms = static_cast<std::int64_t>(std::min<std::uint64_t>(
            bytes / _minRate * 1000 + bytes % _minRate * 1000 / _minRate, std::uint64_t(1) << 50));
        return std::chrono::milliseconds(ms);
    };
    // The bytes of the operation itself may take their share of time on top of either bound.
    const auto byRate = _start + _grace + at(moved + pending);
    return std::min(idle + at(pending), byRate);
}

} // namespace lunvik::server
