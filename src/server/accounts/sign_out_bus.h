// How a sign-out reaches the other instances that share the accounts, so that the session's
// connections end there at once rather than at their next re-check; and a changed profile, so that
// the access rules there see the new name at once.
#pragma once

#include "core/protocol.h"

#include <functional>
#include <string>
#include <string_view>

namespace lunvik::server {

class SignOutBus {
public:
    virtual ~SignOutBus() = default;

    // From now on `revoked` gets the token hash (32 bytes) of each sign-out on another instance, on
    // a thread of the bus's own, until stop().
    virtual void listen(std::function<void(std::string tokenHash)> revoked) = 0;
    // No call of `revoked` runs or follows once this returns.
    virtual void stop() = 0;
    // Tells the other instances of the sign-out of the session with this token hash.
    virtual void publish(std::string_view tokenHash) = 0;
    // As listen(), for the profiles changed on another instance (their state after the change).
    virtual void listenProfiles(std::function<void(core::wire::SessionUser)> changed) = 0;
    virtual void publishProfile(const core::wire::SessionUser& user) = 0;
};

} // namespace lunvik::server
