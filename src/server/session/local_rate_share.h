// The rate share of a server with no other instance: its buckets are the account's whole rate.
#pragma once

#include "server/session/rate_share.h"

namespace lunvik::server {

class LocalRateShare final : public RateShare {
public:
    [[nodiscard]] bool peers() const override { return false; }
    void start(std::function<RatesTaken()>,
               std::function<void(const std::string&, const RateTaken&)>) override {}
    void stop() override {}
};

} // namespace lunvik::server
