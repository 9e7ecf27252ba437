// Write rates per account: token buckets for commits and for the bytes of their requests, shared by
// every connection of the account, so that one account cannot take the engine from everyone else.
// Thread-safe.
#pragma once

#include "server/session/local_rate_share.h"
#include "server/session/rate_share.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lunvik::server {

struct AccountRateOptions {
    double commitsPerSecond = 50; // 0: no bound
    double commitBurst = 500;
    double bytesPerSecond = 1024 * 1024; // 0: no bound
    double bytesBurst = 2 * 1024 * 1024;
    // Listens and pages older of live queries: each may read the store (0: no bound).
    double listensPerSecond = 50;
    double listenBurst = 500;
    // How what each instance admits reaches the others of a cluster, which take it from the same
    // account's buckets, so that the rates hold for an account across instances.
    std::shared_ptr<RateShare> share = std::make_shared<LocalRateShare>();
};

class AccountRates {
public:
    using Clock = std::chrono::steady_clock;

    explicit AccountRates(AccountRateOptions options);
    ~AccountRates();
    AccountRates(const AccountRates&) = delete;
    AccountRates& operator=(const AccountRates&) = delete;

    // Takes one commit of `bytes` from the account's buckets; false (taking nothing) when either is
    // short. A request larger than the byte burst passes only from a full bucket, so that it is slow
    // but never impossible.
    // When refused, `retryAfter` (if given) gets how long until the same request would pass.
    [[nodiscard]] bool admit(const std::string& uid, std::size_t bytes, Clock::time_point now = Clock::now(),
                             Clock::duration* retryAfter = nullptr);

    // Takes one listen (or page older) from the account's bucket; false, taking nothing, when it is
    // empty (`retryAfter` as above).
    [[nodiscard]] bool admitListen(const std::string& uid, Clock::time_point now = Clock::now(),
                                   Clock::duration* retryAfter = nullptr);

    // What the account took on another instance: out of its buckets here too (they may go below
    // zero; its next commits here then wait).
    void charge(const std::string& uid, const RateTaken& taken, Clock::time_point now = Clock::now());
    using Taken = RateTaken;
    // What was admitted here since the last call, by account (only when the share has peers).
    [[nodiscard]] RatesTaken takeAdmitted();

private:
    struct Buckets {
        double commits = 0;
        double bytes = 0;
        double listens = 0;
        Clock::time_point refilled;
    };
    void sweep(Clock::time_point now);
    Buckets& refilled(const std::string& uid, Clock::time_point now);

    AccountRateOptions _options;
    std::mutex _mutex;
    std::unordered_map<std::string, Buckets> _accounts;
    Clock::time_point _lastSweep{};
    bool _shared = false;
    RatesTaken _admitted; // since takeAdmitted(), when shared
};

} // namespace lunvik::server
