// How the instances of a cluster share their accounts' write rates: each tells the others what it
// admitted for which account, and takes what they admitted from its own buckets, so that an account
// spread over the instances gets the rate of one.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

namespace lunvik::server {

struct RateTaken {
    double commits = 0;
    double bytes = 0;
    double listens = 0;
};
using RatesTaken = std::unordered_map<std::string, RateTaken>; // by account

class RateShare {
public:
    virtual ~RateShare() = default;

    // Whether other instances take from the same accounts: only then is what is admitted kept.
    [[nodiscard]] virtual bool peers() const = 0;
    // From now on, until stop(): `admitted` is asked now and then for what this instance admitted
    // since it was last asked, and `charge` gets what the others admitted; on threads of the share.
    virtual void start(std::function<RatesTaken()> admitted,
                       std::function<void(const std::string& uid, const RateTaken&)> charge) = 0;
    // Neither callback runs or follows once this returns.
    virtual void stop() = 0;
};

} // namespace lunvik::server
