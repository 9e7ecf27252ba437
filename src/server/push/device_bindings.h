// Which person each device belongs to: an installation that signed in as someone receives that
// person's notices. Nothing a document says changes this, so a profile's `tokens` can stay public.
// Kept by this server alone (DeviceRegistry) or in PostgreSQL for a cluster's instances
// (PostgresDeviceRegistry). Thread-safe; storage failures are logged, never thrown.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lunvik::server {

class DeviceBindings {
public:
    virtual ~DeviceBindings() = default;

    // `token` receives `uid`'s messages from now on, and no other person's: the latest sign-in wins.
    virtual void bind(const std::string& token, const std::string& uid) = 0;
    // Only while the token is bound to `uid` (a later sign-in elsewhere keeps its own binding).
    virtual void unbind(const std::string& token, const std::string& uid) = 0;
    // The devices bound to `uid`, the oldest binding first.
    [[nodiscard]] virtual std::vector<std::string> devicesOf(const std::string& uid) const = 0;
    [[nodiscard]] virtual std::optional<std::string> ownerOf(const std::string& token) const = 0;
};

} // namespace lunvik::server
