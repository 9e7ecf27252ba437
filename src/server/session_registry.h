// Which connections are signed in with which session token, so that signing out ends the session on
// every connection that uses it, not only on the one that asked. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lunvik::server {

class SessionRegistry {
public:
    using Revoke = std::function<void()>;

    // The connection `owner` uses `token` from now on (and no other it held before).
    void use(const void* owner, const std::string& token, Revoke revoke);
    void forget(const void* owner);
    // Every connection that uses `token` is told (outside the lock), and forgotten.
    void revoke(const std::string& token);

private:
    void forgetLocked(const void* owner);

    std::mutex _mutex;
    std::unordered_map<std::string, std::map<const void*, Revoke>> _byToken;
    std::unordered_map<const void*, std::string> _tokenOf;
};

} // namespace lunvik::server
