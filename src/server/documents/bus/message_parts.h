// A bus message larger than the server takes in one (nats-server's max_payload) goes as parts,
// each a message of its own, and is put together again by the receiver. A part is
// "P\n<id>\n<index>\n<count>\n<bytes>", where <id> is the whole message's id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::server {

// The parts of `message`, each at most `maxBytes` long with its header (maxBytes > 64).
[[nodiscard]] std::vector<std::string> splitMessage(std::uint64_t id, std::string_view message,
                                                    std::size_t maxBytes);
[[nodiscard]] bool isPart(std::string_view message);

// Puts parts together, from one copy or several (a part that comes again is ignored), in any order.
// What it holds is bounded: past `maxHeldBytes`, or `maxHeld` messages under way, the oldest
// unfinished message goes (its loss shows as a gap in the commit sequence, as any lost message).
// Thread-safe.
class PartAssembler {
public:
    PartAssembler(std::size_t maxHeldBytes, std::size_t maxHeld)
        : _maxHeldBytes(maxHeldBytes), _maxHeld(maxHeld) {}

    enum class Outcome { Whole, Waiting, Repeated, Malformed };
    struct Taken {
        Outcome outcome = Outcome::Malformed;
        std::string message; // when Whole
    };
    [[nodiscard]] Taken take(std::string_view part);
    [[nodiscard]] std::size_t heldBytes() const;

private:
    struct Under {
        std::vector<std::optional<std::string>> parts;
        std::size_t have = 0;
        std::size_t bytes = 0;
    };
    void forget(std::uint64_t id);

    std::size_t _maxHeldBytes;
    std::size_t _maxHeld;
    mutable std::mutex _mutex;
    std::map<std::uint64_t, Under> _under;
    std::deque<std::uint64_t> _order; // of arrival of each message's first part
    std::size_t _heldBytes = 0;
    // Messages finished lately, so that a late copy of one of their parts starts nothing new.
    std::deque<std::uint64_t> _finished;
};

} // namespace lunvik::server
