#include "server/transport.h"

#include "core/codec.h"
#include "server/accounts.h"
#include "server/engine.h"
#include "server/log.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <thread>

namespace lunvik::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using core::wire::Failure;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Failure unauthenticated() {
    return {"unauthenticated", "The request needs a signed-in user.", std::nullopt};
}

// Frames waiting to be written to one connection. The engine thread and the connection's strand both
// use it; it outlives the connection when the engine still holds it.
class Outbox : public Sink {
public:
    explicit Outbox(std::size_t maxBytes) : _maxBytes(maxBytes) {}

    // Live traffic is bounded by what waits of it: a reader that cannot keep up is cut off.
    void send(std::shared_ptr<const std::string> frame) override {
        std::lock_guard lock(_mutex);
        push(std::move(frame), _bytes - _resultBytes > _maxBytes, false);
    }

    // The parts of one full result are bounded by the result; what waits before its first part
    // counts as for live traffic (so a reader cannot pile up results without reading them).
    void sendPart(std::shared_ptr<const std::string> frame, bool first) override {
        std::lock_guard lock(_mutex);
        push(std::move(frame), first && _bytes > _maxBytes, true);
    }

    void attach(std::function<void()> wake) {
        std::lock_guard lock(_mutex);
        _wake = std::move(wake);
    }

    // Called by the connection on its way out: nothing is posted to it afterwards.
    void close() {
        std::lock_guard lock(_mutex);
        _closed = true;
        _wake = nullptr;
        _frames.clear();
    }

    [[nodiscard]] bool overflowed() {
        std::lock_guard lock(_mutex);
        return _overflow;
    }

    enum class Next { Write, Wait, Overflow };

    // Takes the queued frames, joined by "\n" into one message of about kJoinedBytes at most (or
    // one larger frame): the reader can start on a long result before all of it has arrived.
    Next take(std::string& message) {
        std::lock_guard lock(_mutex);
        if (_overflow) {
            return Next::Overflow;
        }
        if (_frames.empty()) {
            _wakePending = false;
            return Next::Wait;
        }
        message.clear();
        while (!_frames.empty() &&
               (message.empty() || message.size() + 1 + _frames.front().text->size() <= kJoinedBytes)) {
            const Queued& f = _frames.front();
            if (!message.empty()) {
                message += '\n';
            }
            message += *f.text;
            _bytes -= f.text->size();
            _resultBytes -= f.resultPart ? f.text->size() : 0;
            _frames.pop_front();
        }
        return Next::Write;
    }

private:
    // With the mutex held.
    void push(std::shared_ptr<const std::string> frame, bool overBound, bool resultPart) {
        if (_closed || _overflow) {
            return;
        }
        if (overBound && !_frames.empty()) {
            _overflow = true;
            _frames.clear();
            _bytes = 0;
            _resultBytes = 0;
            // Also when a write is stuck (and so a wake pending): the connection arms its cut-off.
            if (_wake) {
                _wake();
            }
            return;
        }
        _bytes += frame->size();
        _resultBytes += resultPart ? frame->size() : 0;
        _frames.push_back(Queued{std::move(frame), resultPart});
        if (!_wakePending && _wake) {
            _wakePending = true;
            _wake();
        }
    }

    static constexpr std::size_t kJoinedBytes = 4 * 1024 * 1024;
    struct Queued {
        std::shared_ptr<const std::string> text;
        bool resultPart = false;
    };

    std::mutex _mutex;
    std::deque<Queued> _frames;
    std::size_t _bytes = 0;
    std::size_t _resultBytes = 0; // of _bytes: parts of full results
    std::size_t _maxBytes;
    bool _wakePending = false;
    bool _overflow = false;
    bool _closed = false;
    std::function<void()> _wake;
};

struct Services {
    Engine& engine;
    Accounts& accounts;
    const TransportOptions& options;
};

// Waits on a strand for an Accounts answer that arrives on a worker thread. (No lambda temporaries in
// the co_await expression: GCC 12 miscompiles their captures inside coroutines.)
class AuthWait {
public:
    explicit AuthWait(asio::any_io_executor ex)
        : _ex(ex), _done(std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())),
          _slot(std::make_shared<std::optional<AuthResult>>()) {}

    [[nodiscard]] AuthCallback callback() const {
        return [ex = _ex, done = _done, slot = _slot](AuthResult result) {
            asio::post(ex, [done, slot, result = std::move(result)]() mutable {
                *slot = std::move(result);
                done->cancel();
            });
        };
    }

    awaitable<AuthResult> result() {
        while (!*_slot) {
            beast::error_code ec;
            co_await _done->async_wait(asio::redirect_error(use_awaitable, ec));
        }
        co_return std::move(**_slot);
    }

private:
    asio::any_io_executor _ex;
    std::shared_ptr<asio::steady_timer> _done;
    std::shared_ptr<std::optional<AuthResult>> _slot;
};

template <class Stream> class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(Stream stream, Services services, std::string address)
        : _ws(std::move(stream)), _wake(_ws.get_executor()), _services(services),
          _outbox(std::make_shared<Outbox>(services.options.maxOutgoingBytes)), _address(std::move(address)) {
    }

    ~Connection() { _outbox->close(); }

    awaitable<void> run(http::request<http::string_body> request) {
        auto self = this->shared_from_this();
        _ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        _ws.read_message_max(_services.options.maxMessageBytes);
        // Binary messages of UTF-8 JSON: a reader need not check and convert them as text.
        _ws.binary(true);
        beast::error_code ec;
        co_await _ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        std::weak_ptr<Connection> weak = self;
        auto ex = _ws.get_executor();
        _outbox->attach([weak, ex] {
            asio::post(ex, [weak] {
                if (auto c = weak.lock()) {
                    c->_wake.cancel();
                    c->cutOffIfStuck();
                }
            });
        });
        asio::co_spawn(ex, writer(self), asio::detached);
        log::debug("connection opened from " + _address);

        co_await reader();

        _services.engine.dropListens(_outbox.get(), std::nullopt);
        _finished = true;
        _wake.cancel();
        log::debug("connection closed from " + _address);
    }

private:
    void reply(std::int64_t id, core::wire::ResultBody body) {
        _outbox->send(std::make_shared<const std::string>(core::codec::encodeReply({id, std::move(body)})));
    }
    void reply(std::int64_t id, Failure failure) {
        _outbox->send(
            std::make_shared<const std::string>(core::codec::encodeReply({id, std::move(failure)})));
    }

    // A reader too slow for its traffic gets a close frame once the write under way finishes; one
    // that reads nothing at all never lets it finish, so the socket is cut after a grace period.
    void cutOffIfStuck() {
        if (_cutOffArmed || !_outbox->overflowed()) {
            return;
        }
        _cutOffArmed = true;
        _cutOff.expires_after(std::chrono::seconds(10));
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
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            beast::error_code ec;
            co_await _ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                co_return;
            }
            if (!_ws.got_text()) {
                requestClose(websocket::close_code::unknown_data, "text frames only");
                co_return;
            }
            std::string text = beast::buffers_to_string(buffer.data());
            if (!co_await handle(text)) {
                co_return;
            }
        }
    }

    // False when the connection must close.
    awaitable<bool> handle(const std::string& text) {
        std::int64_t id = -1;
        core::wire::Request request;
        try {
            request = core::codec::decodeRequest(text, id);
        } catch (const core::codec::ProtocolViolation& e) {
            log::info("closing connection from " + _address + ": " + e.what());
            requestClose(e.code() == "malformed" ? websocket::close_code::bad_payload
                                                 : websocket::close_code::policy_error,
                         e.what());
            co_return false;
        } catch (const core::Error& e) {
            reply(id, Failure{e.code(), e.what(), std::nullopt});
            co_return true;
        }

        if (auto* r = std::get_if<core::wire::SignUp>(&request.body)) {
            AuthWait wait(_ws.get_executor());
            _services.accounts.signUp(r->email, r->password, _address, wait.callback());
            AuthResult result = co_await wait.result();
            signedIn(id, std::move(result), true);
        } else if (auto* r = std::get_if<core::wire::SignIn>(&request.body)) {
            AuthWait wait(_ws.get_executor());
            _services.accounts.signIn(r->email, r->password, _address, wait.callback());
            AuthResult result = co_await wait.result();
            signedIn(id, std::move(result), true);
        } else if (auto* r = std::get_if<core::wire::Resume>(&request.body)) {
            AuthResult result = _services.accounts.resume(r->token);
            if (auto* ok = std::get_if<AuthOutcome>(&result)) {
                ok->token = r->token;
            }
            signedIn(id, std::move(result), false);
        } else if (auto* r = std::get_if<core::wire::UpdateProfile>(&request.body)) {
            if (!_uid) {
                reply(
                    id,
                    Failure{"ERROR_REQUIRES_RECENT_LOGIN", "This operation requires a signed-in user.", {}});
            } else {
                auto result = _services.accounts.updateProfile(*_uid, *r);
                if (auto* user = std::get_if<core::wire::SessionUser>(&result)) {
                    reply(id, core::wire::ResultBody(core::wire::AuthResult{*user, std::nullopt}));
                } else {
                    reply(id, std::get<Failure>(std::move(result)));
                }
            }
        } else if (std::holds_alternative<core::wire::SignOut>(request.body)) {
            if (!_uid) {
                reply(
                    id,
                    Failure{"ERROR_REQUIRES_RECENT_LOGIN", "This operation requires a signed-in user.", {}});
            } else {
                if (_token) {
                    _services.accounts.signOut(*_token);
                }
                endSession();
                reply(id, core::wire::ResultBody(core::wire::EmptyResult{}));
            }
        } else if (auto* r = std::get_if<core::wire::Commit>(&request.body)) {
            if (auto principal = currentPrincipal()) {
                _services.engine.commit(_outbox, std::move(*principal), id, std::move(*r));
            } else {
                reply(id, unauthenticated());
            }
        } else if (auto* r = std::get_if<core::wire::Listen>(&request.body)) {
            if (auto principal = currentPrincipal()) {
                _services.engine.listen(_outbox, std::move(*principal), id, std::move(*r));
            } else {
                reply(id, unauthenticated());
            }
        } else if (auto* r = std::get_if<core::wire::Unlisten>(&request.body)) {
            _services.engine.unlisten(_outbox, id, r->target);
        }
        co_return true;
    }

    std::optional<core::wire::SessionUser> currentPrincipal() const {
        if (!_uid) {
            return std::nullopt;
        }
        return _services.accounts.profile(*_uid);
    }

    void endSession() {
        if (_uid) {
            _services.engine.dropListens(_outbox.get(), unauthenticated());
        }
        _uid.reset();
        _token.reset();
    }

    void signedIn(std::int64_t id, AuthResult result, bool sendToken) {
        auto* ok = std::get_if<AuthOutcome>(&result);
        if (!ok) {
            reply(id, std::get<Failure>(std::move(result)));
            return;
        }
        if (_uid && *_uid != ok->user.uid) {
            endSession();
        }
        _uid = ok->user.uid;
        _token = ok->token;
        core::wire::AuthResult body{ok->user, std::nullopt};
        if (sendToken) {
            body.token = ok->token;
        }
        reply(id, core::wire::ResultBody(std::move(body)));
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
    std::string _address;
    std::optional<std::string> _uid;
    std::optional<std::string> _token;
    std::optional<websocket::close_reason> _closeReason;
    bool _finished = false;
    asio::steady_timer _cutOff{_ws.get_executor()};
    bool _cutOffArmed = false;
};

http::response<http::string_body> plainResponse(const http::request<http::string_body>& request,
                                                http::status status, std::string body) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "lunvik-cloud");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

template <class Stream> awaitable<void> serveHttp(Stream stream, Services services, std::string address) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        parser.header_limit(16 * 1024);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        beast::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        http::request<http::string_body> request = parser.release();
        if (websocket::is_upgrade(request)) {
            if (request.target() != "/v1/ws") {
                auto response = plainResponse(request, http::status::not_found, "not found\n");
                response.keep_alive(false);
                co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            beast::get_lowest_layer(stream).expires_never();
            auto connection = std::make_shared<Connection<Stream>>(std::move(stream), services, address);
            co_await connection->run(std::move(request));
            co_return;
        }
        http::response<http::string_body> response;
        if (request.target() == "/healthz" &&
            (request.method() == http::verb::get || request.method() == http::verb::head)) {
            bool ok = services.engine.healthy();
            response = plainResponse(request, ok ? http::status::ok : http::status::service_unavailable,
                                     ok ? "ok\n" : "unavailable\n");
        } else {
            response = plainResponse(request, http::status::not_found, "not found\n");
        }
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        if (ec || !response.keep_alive()) {
            co_return;
        }
    }
}

} // namespace

struct Transport::Impl {
    Impl(TransportOptions o, Engine& engine, Accounts& accounts)
        : options(std::move(o)), services{engine, accounts, options}, acceptor(io),
          signals(io, SIGINT, SIGTERM) {
        if (options.tlsCertificate) {
            tls.emplace(ssl::context::tls_server);
            tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                             ssl::context::single_dh_use);
            tls->use_certificate_chain_file(options.tlsCertificate->string());
            tls->use_private_key_file(options.tlsKey->string(), ssl::context::pem);
        }
        beast::error_code ec;
        auto address = asio::ip::make_address(options.host, ec);
        if (ec) {
            throw std::runtime_error("not an IP address: " + options.host);
        }
        tcp::endpoint endpoint(address, options.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint, ec);
        if (ec) {
            throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port) +
                                     ": " + ec.message());
        }
        acceptor.listen(asio::socket_base::max_listen_connections);
        bound = acceptor.local_endpoint();
    }

    awaitable<void> accept() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io),
                                                                asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (!acceptor.is_open()) {
                    co_return;
                }
                log::warn("accept failed: " + ec.message());
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            std::string peer = socket.remote_endpoint(ec).address().to_string();
            auto ex = socket.get_executor();
            if (tls) {
                asio::co_spawn(ex, serveTls(std::move(socket), peer), asio::detached);
            } else {
                asio::co_spawn(ex, serveHttp(PlainStream(std::move(socket)), services, peer), asio::detached);
            }
        }
    }

    awaitable<void> serveTls(tcp::socket socket, std::string peer) {
        TlsStream stream(PlainStream(std::move(socket)), *tls);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        beast::error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            log::debug("TLS handshake failed from " + peer + ": " + ec.message());
            co_return;
        }
        co_await serveHttp(std::move(stream), services, peer);
    }

    void shutdown() {
        asio::post(io, [this] {
            beast::error_code ec;
            acceptor.close(ec);
            signals.cancel(ec);
            io.stop();
        });
    }

    TransportOptions options;
    Services services;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    std::optional<ssl::context> tls;
    tcp::endpoint bound;
};

Transport::Transport(TransportOptions options, Engine& engine, Accounts& accounts)
    : _impl(std::make_unique<Impl>(std::move(options), engine, accounts)) {}

Transport::~Transport() = default;

std::string Transport::boundAddress() const {
    const auto& e = _impl->bound;
    std::string host = e.address().to_string();
    if (e.address().is_v6()) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(e.port());
}

void Transport::run() {
    _impl->signals.async_wait([this](const boost::system::error_code& ec, int signal) {
        if (!ec) {
            log::info("signal " + std::to_string(signal) + ": shutting down");
            _impl->shutdown();
        }
    });
    asio::co_spawn(_impl->io, _impl->accept(), asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < std::max(1u, _impl->options.threads); ++i) {
        threads.emplace_back([this] { _impl->io.run(); });
    }
    _impl->io.run();
    for (auto& t : threads) {
        t.join();
    }
}

void Transport::stop() {
    _impl->shutdown();
}

} // namespace lunvik::server
