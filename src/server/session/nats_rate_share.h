// The write rates of a cluster's accounts, shared over core NATS: every few milliseconds each
// instance tells the others what it admitted for which account. At worst the instances' bursts add
// up for a moment, and a lost message costs the others one share's worth.
#pragma once

#include "server/infra/nats_link.h"
#include "server/session/rate_share.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nats/nats.h>
#include <optional>
#include <string>
#include <thread>

namespace lunvik::server {

class NatsRateShare final : public RateShare {
public:
    static constexpr const char* kSubject = "lunvik.rates";
    // Listens go on a subject of their own, lines of "UID LISTENS", so that an instance that knows
    // only the first reads what it always did.
    static constexpr const char* kListensSubject = "lunvik.rates.listens";

    NatsRateShare(std::shared_ptr<nats::Link> link,
                  std::chrono::milliseconds every = std::chrono::milliseconds(20));
    ~NatsRateShare() override;
    NatsRateShare(const NatsRateShare&) = delete;
    NatsRateShare& operator=(const NatsRateShare&) = delete;

    [[nodiscard]] bool peers() const override { return true; }
    // Listens; throws core::Error("unavailable") when it cannot.
    void start(std::function<RatesTaken()> admitted,
               std::function<void(const std::string& uid, const RateTaken&)> charge) override;
    void stop() override;

    [[nodiscard]] std::uint64_t malformed() const { return _malformed.load(); }

private:
    void run();
    void send(const char* subject, const std::string& text);
    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);
    static void onListens(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);
    void noteMalformed();
    template <class Take> void eachLine(natsMsg* msg, Take take);

    std::shared_ptr<nats::Link> _link;
    std::chrono::milliseconds _every;
    std::function<RatesTaken()> _admitted;
    std::function<void(const std::string&, const RateTaken&)> _charge;
    std::atomic<std::uint64_t> _malformed{0};
    std::optional<nats::Subscription> _subscription;
    std::optional<nats::Subscription> _listens;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace lunvik::server
