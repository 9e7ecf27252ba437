// The write rates of a cluster's accounts, shared: every few milliseconds each instance tells the
// others over core NATS what it admitted for which account, and takes what they admitted from its
// own buckets. An account spread over the instances then gets the rate of one; at worst the
// instances' bursts add up for a moment, and a lost message costs the others one share's worth.
#pragma once

#include "server/infra/nats_link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nats/nats.h>
#include <string>
#include <thread>

namespace lunvik::server {

class AccountRates;

class RateShare {
public:
    static constexpr const char* kSubject = "lunvik.rates";

    // Connects and listens; throws core::Error("unavailable") when it cannot connect.
    RateShare(const std::string& url, AccountRates& rates, std::chrono::milliseconds every);
    ~RateShare(); // nothing reaches `rates` once it returns
    RateShare(const RateShare&) = delete;
    RateShare& operator=(const RateShare&) = delete;

    [[nodiscard]] std::uint64_t malformed() const { return _malformed.load(); }

private:
    void run();
    void send(const std::string& text);
    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);

    AccountRates& _rates;
    std::chrono::milliseconds _every;
    nats::Link _link;
    std::atomic<std::uint64_t> _malformed{0};
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace lunvik::server
