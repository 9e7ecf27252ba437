// One WebSocket to Lunvik Cloud per client instance, reconnecting with capped back-off. Requests
// get one reply each; events (live query results) are handed to whoever listens.
#pragma once

#include "cloud/connection_status.h"
#include "core/protocol.h"

#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

namespace lunvik::services {

// Where Lunvik Cloud is: $LUNVIK_CLOUD_URL; else the `url=` line of lunvik-services.ini beside the
// executable; else ws://127.0.0.1:8765/v1/ws. A bare ws://host:port gets the /v1/ws path.
[[nodiscard]] QUrl cloudUrl();

enum class Retry {
    // Fails with Failure{"unavailable", ...} when the connection drops before the reply.
    Never,
    // Sent again, unchanged, after each reconnect until a reply arrives (commits: the server applies
    // a batch id once).
    OnReconnect,
};

class CloudConnection : public QObject, public cloud::ConnectionStatus {
    Q_OBJECT
public:
    explicit CloudConnection(QUrl url, QObject* parent = nullptr);
    ~CloudConnection() override;

    // Starts connecting; from then on reconnects after every drop (back-off 250 ms doubling to 10 s,
    // reset after a connection that held) until destroyed.
    void open();
    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] const QUrl& url() const;

    [[nodiscard]] bool isDown() const override;
    [[nodiscard]] cloud::Subscription downChanges(QObject* context,
                                                  std::function<void(bool down)> onChange) override;

    using ReplyHandler = std::function<void(const core::wire::Reply&)>;
    // Sends now when open, else on the next open (after the open hooks). The handler runs once on
    // this object's thread, never after this object is destroyed. With a deadline, a request still
    // unanswered then is given up (never sent later) and answered Failure{"unavailable", ...}: that
    // the server could not be reached, with the last connection failure, or that it did not answer.
    void send(core::wire::RequestBody body, Retry retry, ReplyHandler onReply,
              std::chrono::milliseconds deadline = std::chrono::milliseconds::zero());

    // Runs, in order of registration, each time the socket opens and before any waiting request is
    // sent; a hook sends what must come first (the session's resume, the live queries again) with
    // send(), which then goes out at once.
    void addOpenHook(QObject* context, std::function<void()> hook);

    // Runs for each event, after eventReceived, in order of registration and never after `context`
    // is destroyed. A handler may move out what is addressed to it (a full result's documents, of
    // which there can be many): the handlers after it see that part taken.
    using EventHandler = std::function<void(core::wire::ServerFrame& frame)>;
    void addEventHandler(QObject* context, EventHandler handler);

    // Drops the socket as if the network failed (tests, and a change of network).
    void dropForTest();

signals:
    void opened();
    void closed();
    // isDown() changed.
    void downChanged(bool down);
    // A live query's snapshot, changes or error, or a push message, as it came.
    void eventReceived(const core::wire::ServerFrame& frame);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace lunvik::services
