// The sign-outs of a cluster's instances, told to the others on a JetStream stream, so that a
// session's connections end on every instance, not only on the one that signed it out, also after a
// loss of the bus: a sign-out is sent again until the stream has stored it; every instance hears it
// at once on a plain subscription to the subject, and every second reads from the stream, by
// sequence, what was stored after the last one it read there, so that what a partition, a paused
// node or a restart kept from it comes once the stream answers again. (No JetStream consumer: the
// one libnats keeps in order can crash the process when it is made again while the connection is
// down.) A message carries the SHA-256 of the token (in hex), never the token; its id is that hash,
// so a repeat is stored once. What the stream no longer keeps, or a sign-out whose instance ended
// before it was stored, is made up for by the connections' periodic re-check of their session.
// Changed profiles go over core NATS, as JSON on a subject of their own (a lost one waits for that
// re-check).
#pragma once

#include "server/accounts/sign_out_bus.h"
#include "server/infra/nats_link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nats/nats.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace lunvik::server {

class SessionBus final : public SignOutBus {
public:
    static constexpr const char* kSubject = "lunvik.sessions.revoked";
    static constexpr const char* kProfilesSubject = "lunvik.accounts.profiles";
    static constexpr const char* kStream = "LUNVIK_SIGNOUTS";
    // As long as the accounts remember a sign-out told them.
    static constexpr std::chrono::seconds kKeep{600};
    // Sign-outs waiting to be stored; past it the oldest goes, left to the re-check.
    static constexpr std::size_t kMaxUnsent = 100'000;

    // Makes the stream when missing (with `replicas` copies; see ensureStream). Throws
    // core::Error("unavailable") when it cannot.
    explicit SessionBus(std::shared_ptr<nats::Link> link, int replicas = 1);
    ~SessionBus() override;
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Listens, on a thread of libnats and one of its own that reads the stream. Throws
    // core::Error("unavailable") when it cannot.
    void listen(std::function<void(std::string tokenHash)> revoked) override;
    void stop() override;
    // At once; sent, and sent again, on a thread of its own until the stream has stored it.
    void publish(std::string_view tokenHash) override;
    void listenProfiles(std::function<void(core::wire::SessionUser)> changed) override;
    void publishProfile(const core::wire::SessionUser& user) override;

    [[nodiscard]] std::uint64_t failedSends() const { return _failedSends.load(); }
    [[nodiscard]] std::uint64_t malformed() const { return _malformed.load(); }

private:
    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);
    // Takes and destroys `msg`: its token hash to `_revoked`, or counted as malformed.
    void take(natsMsg* msg);
    // Every second, what the stream stored after `_read`.
    void readStream();
    void readStoredOnce();
    void sendAll();
    [[nodiscard]] bool store(const std::string& hex);
    static void onProfile(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);
    void noteMalformed(const char* subject, const char* what);

    std::function<void(std::string)> _revoked;
    std::shared_ptr<nats::Link> _link;
    jsCtx* _js = nullptr;
    jsCtx* _jsQuick = nullptr; // a short wait for its requests: the reader asks again a second later
    std::optional<nats::Subscription> _subscription;
    std::uint64_t _read = 0; // the stream sequence of the last sign-out read there (the reader's)
    std::function<void(core::wire::SessionUser)> _profileChanged;
    std::optional<nats::Subscription> _profiles;
    std::atomic<std::uint64_t> _failedSends{0};
    std::atomic<std::uint64_t> _malformed{0};

    mutable std::mutex _sendMutex;
    std::condition_variable _wake;
    std::deque<std::string> _unsent; // hex token hashes, oldest first
    bool _stopping = false;
    std::thread _sender;  // last: they use the above
    std::thread _reader;  // from listen()
};

} // namespace lunvik::server
