// Which connections are signed in with which session token, so that signing out ends the session on
// every connection that uses it, not only on the one that asked. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace lunvik::server {

class SessionRegistry {
public:
    using Revoke = std::function<void()>;

    // Taken before a token is looked up in storage. While a ticket lives, the tokens revoked since it
    // was taken are remembered, so that a connection whose lookup raced a sign-out elsewhere is
    // refused instead of staying signed in with the revoked token.
    class Ticket;

    SessionRegistry();
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    [[nodiscard]] std::shared_ptr<const Ticket> ticket();
    // The connection `owner` uses `token` from now on (and no other it held before). With a ticket:
    // false, and nothing changes, when `token` was revoked after the ticket was taken.
    [[nodiscard]] bool use(const void* owner, const std::string& token, Revoke revoke,
                           const Ticket* lookedUpAfter = nullptr);
    void forget(const void* owner);
    // Every connection that uses `token` is told (outside the lock), and forgotten.
    void revoke(const std::string& token);

private:
    // The revocations that live tickets may still have to see. Shared with the tickets, which may
    // outlive the registry (held by callbacks still queued at shutdown).
    struct Revocations {
        std::mutex mutex;
        std::uint64_t next = 0;
        std::multiset<std::uint64_t> tickets;                     // the live ones
        std::unordered_map<std::string, std::uint64_t> revokedAt; // the latest revocation of a token
        std::deque<std::pair<std::uint64_t, std::string>> order;  // oldest first
        void release(std::uint64_t ticket);
    };

    void forgetLocked(const void* owner);

    std::mutex _mutex; // taken before Revocations::mutex
    std::unordered_map<std::string, std::map<const void*, Revoke>> _byToken;
    std::unordered_map<const void*, std::string> _tokenOf;
    std::shared_ptr<Revocations> _revocations;
};

class SessionRegistry::Ticket {
public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

private:
    friend class SessionRegistry;
    Ticket(std::weak_ptr<Revocations> revocations, std::uint64_t seq)
        : _revocations(std::move(revocations)), _seq(seq) {}
    std::weak_ptr<Revocations> _revocations;
    std::uint64_t _seq;
};

} // namespace lunvik::server
