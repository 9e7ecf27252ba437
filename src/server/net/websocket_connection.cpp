#include "server/net/websocket_connection.h"

#include "server/base/log.h"
#include "server/base/metrics.h"
#include "server/delivery/outbox.h"
#include "server/files/files.h"
#include "server/net/file_hosts.h"
#include "server/net/network_loop.h"
#include "server/session/client_session.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace lunvik::server::net {
namespace {

namespace websocket = beast::websocket;

// A reader that reads nothing at all after its queue overflowed is cut off after this.
constexpr auto kStuckReaderGrace = std::chrono::seconds(10);
// How long a closing handshake may take, and with it the reading away of an oversize message.
constexpr auto kClosingLimit = std::chrono::seconds(10);

template <class Stream>
class Connection : public NetworkLoop::Waker, public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(Stream stream, Services services, std::string address)
        : _ws(std::move(stream)), _wake(_ws.get_executor()), _services(services),
          _outbox(std::make_shared<Outbox>(services.options.maxOutgoingBytes)), _address(std::move(address)) {
    }

    ~Connection() {
        if (_adopted) {
            _services.loop->forget(*_outbox);
        }
        _outbox->close();
        if (_counted) {
            metrics().connections.add(-1);
        }
    }

    awaitable<void> run(http::request<http::string_body> request) {
        auto self = this->shared_from_this();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        // Also the bound of a closing handshake, and so of reading away the rest of a message that
        // was too big after its close went out.
        timeouts.handshake_timeout = kClosingLimit;
        _ws.set_option(timeouts);
        // Checked against each frame's header: the close (1009) goes out as soon as a header
        // announces more, not once all of it has arrived (which may be never).
        _ws.read_message_max(_services.options.maxMessageBytes);
        // Binary messages of UTF-8 JSON: a reader need not check and convert them as text.
        _ws.binary(true);
        // One frame a message: cut into 4 KiB frames, a 2 MiB result part took 512 writes and the
        // reader had to join them again.
        _ws.auto_fragment(false);
        // Counted before the handshake's answer goes out, so that a client that has it is in the figure.
        metrics().connections.add(1);
        _counted = true;
        beast::error_code ec;
        co_await _ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        std::weak_ptr<Connection> weak = self;
        auto ex = _ws.get_executor();
        // Through the loop, which gathers what other threads send its connections into hand-overs.
        auto loop = std::static_pointer_cast<NetworkLoop>(_services.loop->shared_from_this());
        _services.loop->adopt(*_outbox);
        _adopted = true;
        _outbox->attach([weak, loop] { loop->wake(weak); }, loop);
        ClientSession::Post post = [weak, ex](std::function<void()> fn) {
            asio::post(ex, [weak, fn = std::move(fn)] {
                if (weak.lock()) {
                    fn();
                }
            });
        };
        _session = std::make_shared<ClientSession>(SessionServices{_services.engine, _services.accounts,
                                                                   *_services.sessions, _services.push,
                                                                   _services.rates, _services.pauses},
                                                   _outbox, _address, std::move(post), fileHosts(request));
        asio::co_spawn(ex, writer(self), logEscaped("the writer of the connection from " + _address));
        log::debug("connection opened from " + _address);

        co_await reader();

        _session->finish();
        _finished = true;
        _wake.cancel();
        _cutOff.cancel();
        log::debug("connection closed from " + _address);
    }

    // On the loop's thread: frames wait in the outbox, or it overflowed.
    void woken() override {
        _wake.cancel();
        cutOffIfStuck();
    }

private:
    // Without a file store no message may link anywhere.
    FileHosts fileHosts(const http::request<http::string_body>& request) {
        if (_services.files == nullptr) {
            return {};
        }
        beast::error_code ec;
        const tcp::endpoint local = beast::get_lowest_layer(_ws).socket().local_endpoint(ec);
        LocalEnd end;
        if (!ec) {
            end = {local.address().to_string(), local.port(), kSecure<Stream>};
        }
        const auto host = request[http::field::host];
        return fileHostsFor(_services.files->options().publicHost, std::string_view(host.data(), host.size()),
                            end, _services.boundAddress);
    }

    // A reader too slow for its traffic gets a close frame once the write under way finishes; one
    // that reads nothing at all never lets it finish, so the socket is cut after a grace period.
    void cutOffIfStuck() {
        if (_cutOffArmed || !_outbox->overflowed()) {
            return;
        }
        _cutOffArmed = true;
        _cutOff.expires_after(kStuckReaderGrace);
        _cutOff.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
            if (!ec) {
                beast::error_code ignored;
                beast::get_lowest_layer(self->_ws).socket().close(ignored);
            }
        });
    }

    void requestClose(websocket::close_code code, std::string reason) {
        if (!_closeReason) {
            _closeReason = websocket::close_reason(code, reason);
        }
        _wake.cancel();
    }

    awaitable<void> reader() {
        constexpr std::size_t kReadChunk = 1u << 20;
        const std::size_t limit = _services.options.maxMessageBytes;
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            beast::error_code ec;
            do {
                co_await _ws.async_read_some(buffer, kReadChunk, asio::redirect_error(use_awaitable, ec));
                if (ec == websocket::error::message_too_big) {
                    // The stream sent its close and read the rest away (bounded by kClosingLimit).
                    log::info("closed connection from " + _address + ": a message over " +
                              std::to_string(limit) + " bytes");
                    co_return;
                }
                if (ec) {
                    co_return;
                }
            } while (!_ws.is_message_done());
            if (!_ws.got_text()) {
                requestClose(websocket::close_code::unknown_data, "text frames only");
                co_return;
            }
            // The next message waits until this one is handled (a sign-in first, say).
            StrandSlot<std::optional<CloseRequest>> handled(_ws.get_executor());
            const auto* data = static_cast<const char*>(buffer.data().data());
            _session->handle(std::string_view(data, buffer.size()), handled.setter());
            std::optional<CloseRequest> close = co_await handled.result();
            if (close) {
                requestClose(static_cast<websocket::close_code>(close->code), close->reason);
                co_return;
            }
        }
    }

    awaitable<void> writer(std::shared_ptr<Connection> self) {
        std::string message;
        for (;;) {
            Outbox::Next next = _outbox->take(message);
            beast::error_code ec;
            if (next == Outbox::Next::Overflow) {
                log::warn("closing connection from " + _address + ": slow consumer");
                co_await _ws.async_close(
                    websocket::close_reason(websocket::close_code::policy_error, "slow consumer"),
                    asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            if (next == Outbox::Next::Write) {
                co_await _ws.async_write(asio::buffer(message), asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    co_return;
                }
                continue;
            }
            if (_closeReason) {
                co_await _ws.async_close(*_closeReason, asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            if (_finished) {
                co_return;
            }
            _wake.expires_at(asio::steady_timer::time_point::max());
            co_await _wake.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        (void)self;
    }

    websocket::stream<Stream> _ws;
    asio::steady_timer _wake;
    Services _services;
    std::shared_ptr<Outbox> _outbox;
    std::shared_ptr<ClientSession> _session;
    std::string _address;
    std::optional<websocket::close_reason> _closeReason;
    bool _finished = false;
    asio::steady_timer _cutOff{_ws.get_executor()};
    bool _cutOffArmed = false;
    bool _counted = false; // in lunvik_connections
    bool _adopted = false; // by the loop
};

} // namespace

template <class Stream>
awaitable<void> serveWebSocket(Stream stream, http::request<http::string_body> request, Services services,
                               std::string address) {
    auto connection = std::make_shared<Connection<Stream>>(std::move(stream), services, std::move(address));
    co_await connection->run(std::move(request));
}

template awaitable<void> serveWebSocket<PlainStream>(PlainStream, http::request<http::string_body>, Services,
                                                     std::string);
template awaitable<void> serveWebSocket<TlsStream>(TlsStream, http::request<http::string_body>, Services,
                                                   std::string);

} // namespace lunvik::server::net
