// The sign-out bus of a server that shares its accounts with no other instance: nobody to tell.
#pragma once

#include "server/accounts/sign_out_bus.h"

namespace lunvik::server {

class LocalSignOutBus final : public SignOutBus {
public:
    void listen(std::function<void(std::string)>) override {}
    void stop() override {}
    void publish(std::string_view) override {}
};

} // namespace lunvik::server
