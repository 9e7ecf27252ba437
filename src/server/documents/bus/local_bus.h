// The bus of one process: no other instance commits to its storage, so there is nothing to carry and
// nothing to miss. The engine applies its own commits to the views itself, in order, and never waits
// on or polls for anybody else's.
#pragma once

#include "server/documents/bus/bus.h"

namespace lunvik::server {

class LocalBus final : public Bus {
public:
    // Nothing arrives: the only commits are this instance's, which the engine has already.
    void start(std::function<void(CommitNotice)> receive) override;
    void publish(const CommitNotice& notice) override;
    [[nodiscard]] bool hasPeers() const override { return false; }
    [[nodiscard]] bool healthy() const override { return true; }
};

} // namespace lunvik::server
