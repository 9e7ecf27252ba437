#include "server/push/push_hub.h"

#include "server/push/push_postgres.h"

namespace lunvik::server {

PushHub::PushHub(PushOptions options, std::unique_ptr<PushQueue> queue,
                 std::unique_ptr<PushDatabase> sharedDevices)
    : _registry(std::move(options.devices), std::move(sharedDevices)), _queue(std::move(queue)) {}

PushHub::~PushHub() = default;

} // namespace lunvik::server
