// The sign-out bus of a server that shares its accounts with no other instance: nobody to tell.
#pragma once

#include "server/accounts/sign_out_bus.h"

namespace lunvik::server {

class LocalSignOutBus final : public SignOutBus {
public:
    void listen(std::function<void(std::string)>) override {}
    void stop() override {}
    void publish(std::string_view) override {}
    void listenProfiles(std::function<void(core::wire::SessionUser)>) override {}
    void publishProfile(const core::wire::SessionUser&) override {}
};

} // namespace lunvik::server
