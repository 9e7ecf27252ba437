// The sign-outs of a cluster's instances, told to the others over core NATS, so that a session's
// connections end on every instance, not only on the one that signed it out. A message carries the
// SHA-256 of the token (in hex), never the token. One that is lost is made up for by the connections'
// periodic re-check of their session. Changed profiles go the same way, as JSON on a subject of
// their own (a lost one, too, until that re-check).
#pragma once

#include "server/accounts/sign_out_bus.h"
#include "server/infra/nats_link.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nats/nats.h>
#include <optional>
#include <string>
#include <string_view>

namespace lunvik::server {

class SessionBus final : public SignOutBus {
public:
    static constexpr const char* kSubject = "lunvik.sessions.revoked";
    static constexpr const char* kProfilesSubject = "lunvik.accounts.profiles";

    explicit SessionBus(std::shared_ptr<nats::Link> link);
    ~SessionBus() override;
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Listens, on a thread of libnats. Throws core::Error("unavailable") when it cannot.
    void listen(std::function<void(std::string tokenHash)> revoked) override;
    void stop() override;
    // While the server is away the message waits in a buffer.
    void publish(std::string_view tokenHash) override;
    void listenProfiles(std::function<void(core::wire::SessionUser)> changed) override;
    void publishProfile(const core::wire::SessionUser& user) override;

    [[nodiscard]] std::uint64_t failedSends() const { return _failedSends.load(); }
    [[nodiscard]] std::uint64_t malformed() const { return _malformed.load(); }

private:
    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);
    static void onProfile(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);
    void noteMalformed(const char* subject, const char* what);

    std::function<void(std::string)> _revoked;
    std::shared_ptr<nats::Link> _link;
    std::optional<nats::Subscription> _subscription;
    std::function<void(core::wire::SessionUser)> _profileChanged;
    std::optional<nats::Subscription> _profiles;
    std::atomic<std::uint64_t> _failedSends{0};
    std::atomic<std::uint64_t> _malformed{0};
};

} // namespace lunvik::server
