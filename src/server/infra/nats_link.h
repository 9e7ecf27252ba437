// One connection of this server to NATS, as every module that speaks over it needs it: it comes back
// by itself after the server was away (what is sent meanwhile waits in a buffer), and its
// subscriptions are drained before it goes, so that no message is handled after its owner is gone.
// One link is shared by the modules of an instance: each holds its own Subscription, and one that
// must not hear itself tags what it sends with the link's origin.
#pragma once

#include <memory>
#include <nats/nats.h>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::server::nats {

// core::Error("unavailable") naming `what` when `status` is not NATS_OK.
void check(natsStatus status, const std::string& what);
// Drained, so that a message being handled is waited for and none arrives after this.
void drainAndDestroy(natsSubscription* subscription);
// The addresses of a comma-separated list of servers of one cluster, each as written (empty ones too).
[[nodiscard]] std::vector<std::string> serverList(std::string_view urls);

struct LinkOptions {
    const char* name = "lunvik-cloud";
    bool noEcho = false; // the connection's own publications are not delivered back to it
    int reconnectBufferBytes = 8 << 20;
    // A server that answers no ping for this many intervals is left for another (or the same one,
    // connected anew): a connection whose packets were dropped for a while would otherwise wait
    // out TCP's growing retransmission delays, tens of seconds after the network is back.
    int pingIntervalMs = 2000;
    int maxPingsOut = 2;
};

class Link {
public:
    // Connects; throws core::Error("unavailable") when it cannot (the URL's credentials untold).
    Link(const std::string& url, const LinkOptions& options);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    [[nodiscard]] natsConnection* get() const { return _connection; }
    // Listens on `subject`; live on the server once this returns.
    void subscribe(const std::string& subject, natsMsgHandler handler, void* closure);
    // A subscription made elsewhere on this connection (JetStream's), drained with the others.
    void keep(natsSubscription* subscription) { _subscriptions.push_back(subscription); }
    // Drains and ends every subscription: no handler runs once this returns.
    void unsubscribeAll();
    [[nodiscard]] natsStatus publish(const std::string& subject, std::string_view bytes);
    // The same, with a header naming this link, for subscribers that skip their own messages.
    [[nodiscard]] natsStatus publishTagged(const std::string& subject, std::string_view bytes);
    // Names this link in `msg`'s headers, as publishTagged() does, for a message sent otherwise
    // (through JetStream).
    [[nodiscard]] natsStatus tag(natsMsg* msg) const;
    // Whether `msg` was sent by publishTagged() of this link, or tagged by it.
    [[nodiscard]] bool ownMessage(natsMsg* msg) const;
    [[nodiscard]] bool connected() const;

private:
    void close();

    std::string _origin; // random, new with every link
    natsOptions* _options = nullptr;
    natsConnection* _connection = nullptr;
    std::vector<natsSubscription*> _subscriptions;
};

// One module's listening on a shared link: drained when it ends, whatever the others do.
class Subscription {
public:
    // Listens on `subject`; live on the server once this returns. Throws core::Error("unavailable").
    // With `skipOwn`, what this link sent with publishTagged() is dropped before `handler`.
    Subscription(std::shared_ptr<Link> link, const std::string& subject, natsMsgHandler handler,
                 void* closure, bool skipOwn = false);
    ~Subscription() { end(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // No handler runs once this returns.
    void end();

private:
    static void deliver(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);

    std::shared_ptr<Link> _link; // the connection outlives its subscription
    natsMsgHandler _handler;
    void* _closure;
    bool _skipOwn;
    natsSubscription* _subscription = nullptr;
};

} // namespace lunvik::server::nats
