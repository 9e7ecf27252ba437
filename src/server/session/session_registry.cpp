#include "server/session/session_registry.h"

namespace lunvik::server {

SessionRegistry::SessionRegistry() : _revocations(std::make_shared<Revocations>()) {}

std::shared_ptr<const SessionRegistry::Ticket> SessionRegistry::ticket() {
    std::lock_guard lock(_revocations->mutex);
    const std::uint64_t seq = _revocations->next;
    _revocations->tickets.insert(seq);
    return std::shared_ptr<const Ticket>(new Ticket(_revocations, seq));
}

SessionRegistry::Ticket::~Ticket() {
    if (auto revocations = _revocations.lock()) {
        revocations->release(_seq);
    }
}

void SessionRegistry::Revocations::release(std::uint64_t ticket) {
    std::lock_guard lock(mutex);
    if (auto it = tickets.find(ticket); it != tickets.end()) {
        tickets.erase(it);
    }
    // What no live ticket predates is of no more use.
    const std::uint64_t oldest = tickets.empty() ? next : *tickets.begin();
    while (!order.empty() && order.front().first < oldest) {
        auto it = revokedAt.find(order.front().second);
        if (it != revokedAt.end() && it->second == order.front().first) {
            revokedAt.erase(it);
        }
        order.pop_front();
    }
}

bool SessionRegistry::use(const void* owner, const std::string& token, Revoke revoke,
                          const Ticket* lookedUpAfter) {
    std::lock_guard lock(_mutex);
    if (lookedUpAfter) {
        std::lock_guard revoked(_revocations->mutex);
        auto it = _revocations->revokedAt.find(token);
        if (it != _revocations->revokedAt.end() && it->second >= lookedUpAfter->_seq) {
            return false;
        }
    }
    forgetLocked(owner);
    _byToken[token].emplace(owner, std::move(revoke));
    _tokenOf[owner] = token;
    return true;
}

void SessionRegistry::forget(const void* owner) {
    std::lock_guard lock(_mutex);
    forgetLocked(owner);
}

void SessionRegistry::revoke(const std::string& token) {
    std::map<const void*, Revoke> told;
    {
        std::lock_guard lock(_mutex);
        {
            std::lock_guard revoked(_revocations->mutex);
            if (!_revocations->tickets.empty()) {
                const std::uint64_t seq = _revocations->next++;
                _revocations->revokedAt[token] = seq;
                _revocations->order.emplace_back(seq, token);
            }
        }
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
