#include "server/push/push_hub.h"

namespace lunvik::server {

PushHub::PushHub(std::unique_ptr<DeviceBindings> devices, std::unique_ptr<PushQueue> queue)
    : _registry(std::move(devices)), _queue(std::move(queue)) {}

PushHub::~PushHub() = default;

} // namespace lunvik::server
