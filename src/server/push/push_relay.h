// The word between the instances of a cluster that messages wait for a device whose connection one
// of them holds. A word lost loses no message: it waits until the device connects again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lunvik::server {

class PushRelay {
public:
    virtual ~PushRelay() = default;

    // From now on `wake` gets the device tokens named to this instance, until stop().
    virtual void listen(std::function<void(std::vector<std::string>)> wake) = 0;
    // No call of `wake` runs or follows once this returns.
    virtual void stop() = 0;
    // Tells `instance` that messages wait for `tokens`. Failures are logged.
    virtual void wake(std::int64_t instance, const std::vector<std::string>& tokens) = 0;
};

} // namespace lunvik::server
