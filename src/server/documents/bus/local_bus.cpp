#include "server/documents/bus/local_bus.h"

namespace lunvik::server {

void LocalBus::start(std::function<void(CommitNotice)> receive) {
    (void)receive;
}

void LocalBus::publish(const CommitNotice& notice) {
    (void)notice;
}

} // namespace lunvik::server
