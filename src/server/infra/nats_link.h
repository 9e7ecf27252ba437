// One connection of this server to NATS, as every module that speaks over it needs it: it comes back
// by itself after the server was away (what is sent meanwhile waits in a buffer), and its
// subscriptions are drained before it goes, so that no message is handled after its owner is gone.
#pragma once

#include <nats/nats.h>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::server::nats {

// core::Error("unavailable") naming `what` when `status` is not NATS_OK.
void check(natsStatus status, const std::string& what);

struct LinkOptions {
    const char* name = "lunvik-cloud";
    bool noEcho = false; // the connection's own publications are not delivered back to it
    int reconnectBufferBytes = 8 << 20;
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
    [[nodiscard]] bool connected() const;

private:
    void close();

    natsOptions* _options = nullptr;
    natsConnection* _connection = nullptr;
    std::vector<natsSubscription*> _subscriptions;
};

} // namespace lunvik::server::nats
