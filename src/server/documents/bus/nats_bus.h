// The bus of a cluster: nats-server with JetStream. The commits of a group are one message on one
// stream (or a few, each within messageBytes), with its first commit's sequence as the message id
// so that a repeated send is stored once; each instance reads the stream through an ordered
// consumer, which picks up where it was after the server restarts, and takes the same messages
// earlier on a plain subscription, whichever copy comes first.
#pragma once

#include "server/documents/bus/bus.h"
#include "server/documents/bus/message_parts.h"
#include "server/infra/nats_link.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nats/nats.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace lunvik::server {

struct NatsBusOptions {
    // The instance's NATS connection, shared with its other modules; without one, a connection of
    // its own to `url` (nats://HOST:PORT).
    std::shared_ptr<nats::Link> link;
    std::string url;
    std::string stream = "LUNVIK_COMMITS";
    std::string subject = "lunvik.commits";
    // How long the stream keeps a commit, and how much of them: an instance away longer reads its
    // views from the store instead.
    std::chrono::seconds keep{600};
    std::int64_t maxBytes = std::int64_t{1} << 30;
    // Copies of the stream on the nodes of a NATS cluster, when this instance makes it or finds
    // it with fewer; a stream with more keeps them.
    int replicas = 1;
    // Commits sent and not yet acknowledged by the server; past it, publish() waits this long.
    std::int64_t maxInFlight = 10000;
    std::chrono::milliseconds stallWait{50};
    // A message takes further commits of a group while it stays within this many bytes; one larger
    // than the server takes (its max_payload, 1 MiB by default) goes in parts.
    std::size_t messageBytes = 256 * 1024;
    // Parts of messages under way that a receiver holds at most.
    std::size_t maxHeldPartBytes = 64u << 20;
};

class NatsBus final : public Bus {
public:
    // Connects and makes the stream when missing (one found is taken as it is, see ensureStream); throws core::Error("unavailable") when it cannot.
    explicit NatsBus(NatsBusOptions options);
    ~NatsBus() override;
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    void start(std::function<void(CommitNotice)> receive) override;
    void publish(const CommitNotice& notice) override;
    void flush() override;
    [[nodiscard]] bool hasPeers() const override { return true; }
    [[nodiscard]] bool healthy() const override;

    // Sends that failed (refused, lost, or dropped while the server was away).
    [[nodiscard]] std::uint64_t failedSends() const { return _failedSends.load(); }
    // Messages that were not a commit notice.
    [[nodiscard]] std::uint64_t malformed() const { return _malformed.load(); }

private:
    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);
    // Whether a message is the first of its copies (each comes on a plain subscription and again
    // from the stream); the engine takes a commit once anyway, this spares the second decoding.
    bool firstCopy(std::string_view message);
    static constexpr std::size_t kSeenIds = 65536;
    static void onSendFailed(jsCtx* js, jsPubAckErr* failure, void* self);
    void send(const std::string& id, std::string_view bytes);
    void take(std::string_view message);
    void noteMalformed();

    NatsBusOptions _options;
    std::shared_ptr<nats::Link> _link;
    std::vector<natsSubscription*> _subscriptions; // its own on the shared link
    jsCtx* _js = nullptr;
    std::function<void(CommitNotice)> _receive;
    std::string _gathered; // notices published since the last flush(), one message
    std::uint64_t _gatheredFrom = 0;
    std::atomic<std::uint64_t> _failedSends{0};
    std::atomic<std::uint64_t> _malformed{0};
    std::mutex _seenMutex; // the two subscriptions deliver on threads of their own
    std::unordered_set<std::uint64_t> _seen;
    std::deque<std::uint64_t> _seenOrder;
    PartAssembler _parts;
};

} // namespace lunvik::server
