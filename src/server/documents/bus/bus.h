// How the instances of a cluster hear of each other's commits. Every commit an instance makes durable
// goes out on the bus, and every instance applies everyone's to its live queries in the order of the
// commit sequence. The bus may lose or repeat a commit: the sequence shows the gap, and the engine then
// reads its views again from the store. One process alone has a LocalBus: no peers, nothing to carry.
#pragma once

#include "core/path.h"
#include "core/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lunvik::server {

// What one commit wrote: each document's new state (nullptr: deleted) and its stored text.
struct CommitNotice {
    std::uint64_t seq = 0;
    std::vector<std::pair<core::Path, core::MapPtr>> updates;
    std::vector<std::string> texts; // as stored, one per update ("" for a delete)
};

// The bytes of a notice on the wire, and back; nullopt for anything that is not one.
[[nodiscard]] std::string encodeNotice(const CommitNotice& notice);
[[nodiscard]] std::optional<CommitNotice> decodeNotice(std::string_view bytes);
// Several notices in one message (a group's, in order): each notice's encodeNotice() bytes
// appended in turn to a message that starts empty. decodeNotices() reads such a message, or one
// notice alone; nullopt for anything else.
void appendNotice(std::string& message, std::string_view encoded);
[[nodiscard]] std::optional<std::vector<CommitNotice>> decodeNotices(std::string_view bytes);

class Bus {
public:
    virtual ~Bus() = default;
    // From now on, commits go to `receive`, on a thread of the bus; the instance's own among them.
    virtual void start(std::function<void(CommitNotice)> receive) = 0;
    // A durable commit of this instance, for every instance. Called on the engine thread: it does
    // not wait for the bus, and a notice it cannot send is lost (the others find the gap).
    virtual void publish(const CommitNotice& notice) = 0;
    // What publish() took since the last flush() may wait for it, to go out together: the engine
    // flushes after each group it answers.
    virtual void flush() {}
    // Whether other instances commit to the same storage: then commits arrive that this instance did
    // not make, or go missing on the way, and the engine waits for them before a read and looks now
    // and then for what was lost. Without peers it does neither.
    [[nodiscard]] virtual bool hasPeers() const = 0;
    [[nodiscard]] virtual bool healthy() const = 0;
};

} // namespace lunvik::server
