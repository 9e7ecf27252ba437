// The push relay over plain NATS (no JetStream), one subject per instance.
#pragma once

#include "server/infra/nats_link.h"
#include "server/push/push_relay.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <nats/nats.h>
#include <optional>
#include <string>
#include <vector>

namespace lunvik::server {

class NatsPushRelay final : public PushRelay {
public:
    // `instance` names this one: it listens on lunvik.push.<instance>.
    NatsPushRelay(std::shared_ptr<nats::Link> link, std::int64_t instance);
    ~NatsPushRelay() override;
    NatsPushRelay(const NatsPushRelay&) = delete;
    NatsPushRelay& operator=(const NatsPushRelay&) = delete;

    // On a thread of libnats. Throws core::Error("unavailable") when it cannot listen.
    void listen(std::function<void(std::vector<std::string>)> wake) override;
    void stop() override;
    void wake(std::int64_t instance, const std::vector<std::string>& tokens) override;

private:
    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);

    std::shared_ptr<nats::Link> _link;
    std::int64_t _instance;
    std::function<void(std::vector<std::string>)> _wake;
    std::optional<nats::Subscription> _subscription;
};

} // namespace lunvik::server
