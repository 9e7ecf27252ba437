#include "server/session_registry.h"

namespace lunvik::server {

void SessionRegistry::use(const void* owner, const std::string& token, Revoke revoke) {
    std::lock_guard lock(_mutex);
    forgetLocked(owner);
    _byToken[token].emplace(owner, std::move(revoke));
    _tokenOf[owner] = token;
}

void SessionRegistry::forget(const void* owner) {
    std::lock_guard lock(_mutex);
    forgetLocked(owner);
}

void SessionRegistry::revoke(const std::string& token) {
    std::map<const void*, Revoke> told;
    {
        std::lock_guard lock(_mutex);
        auto it = _byToken.find(token);
        if (it == _byToken.end()) {
            return;
        }
        told = std::move(it->second);
        _byToken.erase(it);
        for (const auto& [owner, revoke] : told) {
            _tokenOf.erase(owner);
        }
    }
    for (const auto& [owner, revoke] : told) {
        revoke();
    }
}

void SessionRegistry::forgetLocked(const void* owner) {
    auto it = _tokenOf.find(owner);
    if (it == _tokenOf.end()) {
        return;
    }
    if (auto users = _byToken.find(it->second); users != _byToken.end()) {
        users->second.erase(owner);
        if (users->second.empty()) {
            _byToken.erase(users);
        }
    }
    _tokenOf.erase(it);
}

} // namespace lunvik::server
