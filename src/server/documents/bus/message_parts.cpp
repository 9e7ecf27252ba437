#include "server/documents/bus/message_parts.h"

#include <algorithm>
#include <charconv>

namespace lunvik::server {
namespace {

constexpr std::string_view kMark = "P\n";
// More parts than this is no message of ours: with parts of 1 MiB, 4 GiB.
constexpr std::uint64_t kMaxParts = 4096;
constexpr std::size_t kFinishedKept = 1024;

bool readNumber(std::string_view& in, std::uint64_t& out) {
    const auto [next, ec] = std::from_chars(in.data(), in.data() + in.size(), out);
    if (ec != std::errc() || next == in.data() + in.size() || *next != '\n') {
        return false;
    }
    in.remove_prefix(static_cast<std::size_t>(next - in.data()) + 1);
    return true;
}

std::string header(std::uint64_t id, std::size_t index, std::size_t count) {
    return std::string(kMark) + std::to_string(id) + "\n" + std::to_string(index) + "\n" +
           std::to_string(count) + "\n";
}

} // namespace

std::vector<std::string> splitMessage(std::uint64_t id, std::string_view message, std::size_t maxBytes) {
    // The longest header there can be, so that every part's room is known before counting them.
    const std::size_t room = maxBytes - header(id, kMaxParts, kMaxParts).size();
    const std::size_t count = std::max<std::size_t>(1, (message.size() + room - 1) / room);
    std::vector<std::string> parts;
    parts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string part = header(id, i, count);
        part.append(message.substr(std::min(message.size(), i * room), room));
        parts.push_back(std::move(part));
    }
    return parts;
}

bool isPart(std::string_view message) {
    return message.starts_with(kMark);
}

PartAssembler::Taken PartAssembler::take(std::string_view part) {
    if (!isPart(part)) {
        return {};
    }
    part.remove_prefix(kMark.size());
    std::uint64_t id = 0;
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    if (!readNumber(part, id) || !readNumber(part, index) || !readNumber(part, count) || count == 0 ||
        count > kMaxParts || index >= count) {
        return {};
    }
    std::lock_guard lock(_mutex);
    if (std::find(_finished.begin(), _finished.end(), id) != _finished.end()) {
        return {Outcome::Repeated, {}};
    }
    auto [it, fresh] = _under.try_emplace(id);
    Under& under = it->second;
    if (fresh) {
        under.parts.resize(count);
        _order.push_back(id);
    } else if (under.parts.size() != count) {
        return {};
    }
    if (under.parts[index]) {
        return {Outcome::Repeated, {}};
    }
    under.parts[index] = std::string(part);
    under.bytes += part.size();
    _heldBytes += part.size();
    if (++under.have < count) {
        // The oldest go first; the one that just grew only when it alone is past the bound.
        while ((_heldBytes > _maxHeldBytes || _under.size() > _maxHeld) && _order.front() != id) {
            forget(_order.front());
        }
        if (_heldBytes > _maxHeldBytes) {
            forget(id);
            return {};
        }
        return {Outcome::Waiting, {}};
    }
    Taken whole{Outcome::Whole, {}};
    whole.message.reserve(under.bytes);
    for (const auto& piece : under.parts) {
        whole.message += *piece;
    }
    forget(id);
    _finished.push_back(id);
    if (_finished.size() > kFinishedKept) {
        _finished.pop_front();
    }
    return whole;
}

void PartAssembler::forget(std::uint64_t id) {
    if (auto it = _under.find(id); it != _under.end()) {
        _heldBytes -= it->second.bytes;
        _under.erase(it);
    }
    std::erase(_order, id);
}

std::size_t PartAssembler::heldBytes() const {
    std::lock_guard lock(_mutex);
    return _heldBytes;
}

} // namespace lunvik::server
