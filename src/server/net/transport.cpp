#include "server/net/transport.h"

#include "server/base/log.h"
#include "server/base/reply_thread.h"
#include "server/base/thread_name.h"
#include "server/documents/engine.h"
#include "server/files/files.h"
#include "server/net/admin_push_route.h"
#include "server/net/client_address.h"
#include "server/net/file_routes.h"
#include "server/net/http_support.h"
#include "server/net/metrics_route.h"
#include "server/net/network_loop.h"
#include "server/net/websocket_connection.h"
#include "server/session/account_rates.h"
#include "server/session/session_registry.h"

#include <atomic>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_set>

namespace lunvik::server {
namespace {

using namespace net;
namespace websocket = beast::websocket;

constexpr std::size_t kSmallBodyBytes = 64 * 1024;
constexpr std::size_t kAdminBodyBytes = 1024 * 1024;

// The last X-Forwarded-For header: a proxy appends to the last one.
std::optional<std::string_view> forwardedFor(const http::fields& fields) {
    std::optional<std::string_view> last;
    for (auto [it, end] = fields.equal_range("X-Forwarded-For"); it != end; ++it) {
        last = std::string_view(it->value().data(), it->value().size());
    }
    return last;
}

// `peer` is the socket's; a proxy may carry the requests of several clients over one connection,
// so each request says whose it is.
template <class Stream> awaitable<void> serveHttp(Stream stream, Services services, std::string peer) {
    beast::flat_buffer buffer;
    for (;;) {
        // The header first: an upload's body is streamed to disk, everything else is small.
        FileHead head;
        head.header_limit(16 * 1024);
        head.body_limit(boost::none);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        beast::error_code ec;
        co_await http::async_read_header(stream, buffer, head, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        const std::string address =
            clientAddress(peer, forwardedFor(head.get()), services.options.trustForwardedFor);
        const std::string_view path = head.get().target().substr(0, head.get().target().find('?'));
        if (services.files && path == "/v1/files" && head.get().method() == http::verb::put) {
            if (!co_await serveUpload(stream, buffer, head, services, address)) {
                co_return;
            }
            continue;
        }
        // An admin send names up to a thousand device tokens.
        const std::size_t bodyLimit = path == "/v1/admin/push" ? kAdminBodyBytes : kSmallBodyBytes;
        const unsigned version = head.get().version();
        http::request_parser<http::string_body> parser{std::move(head)};
        parser.body_limit(bodyLimit);
        if (parser.content_length() && *parser.content_length() > bodyLimit) {
            auto response =
                errorResponse(version, 413, "invalid-argument",
                              "The body is larger than " + std::to_string(bodyLimit) + " bytes.", false);
            co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
            if (!ec) {
                co_await lingerAndClose(stream, buffer);
            }
            co_return;
        }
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
            co_await serveWebSocket(std::move(stream), std::move(request), services, address);
            co_return;
        }
        const bool readOnly = request.method() == http::verb::get || request.method() == http::verb::head;
        constexpr std::string_view kDownloads = "/v1/files/";
        const std::string_view target = request.target();
        if (services.files && readOnly && target.substr(0, kDownloads.size()) == kDownloads) {
            std::string token(target.substr(kDownloads.size()));
            if (!co_await serveDownload(stream, request, std::move(token), services, address)) {
                co_return;
            }
            continue;
        }
        http::response<http::string_body> response;
        if (services.files && target.substr(0, target.find('?')) == "/v1/files" &&
            request.method() == http::verb::get) {
            response = co_await serveMetadata<Stream>(request, services, stream.get_executor());
        } else if (services.push && request.target() == "/v1/admin/push") {
            if (request.method() == http::verb::post) {
                response = co_await serveAdminPush(request, services, stream.get_executor());
            } else {
                response = errorResponse(request.version(), 405, "invalid-argument", "Use POST.",
                                         request.keep_alive());
                response.set(http::field::allow, "POST");
            }
        } else if (request.target() == "/metrics") {
            response = serveMetrics(request, services);
        } else if (request.target() == "/healthz" &&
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

// The sockets of the open connections. shutdownAll() ends them all: their reads and writes fail at
// once, and with them every coroutine that serves them.
class LiveSockets {
public:
    // False once a shutdown began: the connection is to end at once.
    bool add(int fd) {
        std::lock_guard lock(_mutex);
        if (_stopping) {
            return false;
        }
        _fds.insert(fd);
        return true;
    }

    void remove(int fd) {
        std::function<void()> empty;
        {
            std::lock_guard lock(_mutex);
            _fds.erase(fd);
            if (_stopping && _fds.empty()) {
                empty = std::exchange(_onEmpty, nullptr);
            }
        }
        if (empty) {
            empty();
        }
    }

    // `onEmpty` runs once the last connection has gone (at once when there is none).
    void shutdownAll(std::function<void()> onEmpty) {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            for (int fd : _fds) {
                ::shutdown(fd, SHUT_RDWR);
            }
            if (!_fds.empty()) {
                _onEmpty = std::move(onEmpty);
                return;
            }
        }
        onEmpty();
    }

private:
    std::mutex _mutex;
    std::unordered_set<int> _fds;
    bool _stopping = false;
    std::function<void()> _onEmpty;
};

} // namespace

struct Transport::Impl {
    Impl(TransportOptions o, Engine& engine, Accounts& accounts, FileStore* files, PushHub* push)
        : options(std::move(o)), rates(options.rates), services{engine, accounts,  options, files,  push,
                                                                {},     &sessions, &rates,  &pauses},
          loops(makeLoops(options.threads)), io(loops.front()->context()), acceptor(io),
          signals(io, SIGINT, SIGTERM) {
        services.loops = &loops;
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
        services.boundAddress = (bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                         : bound.address().to_string()) +
                                ":" + std::to_string(bound.port());
    }

    awaitable<void> accept() {
        // Out of descriptors (EMFILE) the next accept fails at once again: wait a little, longer
        // each time, instead of spinning.
        constexpr auto kFirstPause = std::chrono::milliseconds(10);
        constexpr auto kLongestPause = std::chrono::seconds(1);
        std::chrono::milliseconds pause{0};
        asio::steady_timer wait(io);
        for (;;) {
            beast::error_code ec;
            NetworkLoop& loop = leastLoaded();
            tcp::socket socket =
                co_await acceptor.async_accept(loop.context(), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (!acceptor.is_open()) {
                    co_return;
                }
                if (pause.count() == 0) {
                    log::warn("accept failed: " + ec.message() + "; retrying with a pause");
                }
                pause = std::clamp(pause * 2, std::chrono::milliseconds(kFirstPause),
                                   std::chrono::milliseconds(kLongestPause));
                wait.expires_after(pause);
                co_await wait.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            if (pause.count() != 0) {
                log::info("accepting again");
                pause = std::chrono::milliseconds(0);
            }
            // Counted now rather than when serve() starts on the loop: in a burst of connections the
            // next accept would otherwise still see this loop as the emptiest, and take it again.
            loop.connections.fetch_add(1, std::memory_order_relaxed);
            socket.set_option(tcp::no_delay(true), ec);
            std::string peer = socket.remote_endpoint(ec).address().to_string();
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve(std::move(socket), peer, loop),
                           logEscaped("the connection from " + peer));
        }
    }

    // A connection stays on one loop for its life: its reads, writes and wakes never meet another
    // thread's, so it needs no strand.
    NetworkLoop& leastLoaded() {
        NetworkLoop* best = loops.front().get();
        for (const auto& loop : loops) {
            if (loop->connections.load(std::memory_order_relaxed) <
                best->connections.load(std::memory_order_relaxed)) {
                best = loop.get();
            }
        }
        return *best;
    }

    // `loop` counted the connection as it was accepted; it is uncounted however serve() ends.
    awaitable<void> serve(tcp::socket socket, std::string peer, NetworkLoop& loop) {
        struct Uncount {
            NetworkLoop& loop;
            ~Uncount() { loop.connections.fetch_sub(1, std::memory_order_relaxed); }
        } uncount{loop};
        const int fd = socket.native_handle();
        if (!live.add(fd)) {
            co_return;
        }
        // Out of the registry before the socket is closed below, so that a shutdown never reaches a
        // descriptor that has been given to something else meanwhile.
        struct Leave {
            LiveSockets& live;
            int fd;
            ~Leave() { live.remove(fd); }
        };
        {
            Leave leave{live, fd};
            Services mine = services;
            mine.loop = &loop;
            if (tls) {
                co_await serveTls(std::move(socket), peer, mine);
            } else {
                co_await serveHttp(PlainStream(std::move(socket)), mine, peer);
            }
        }
    }

    awaitable<void> serveTls(tcp::socket socket, std::string peer, Services mine) {
        TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        beast::error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            log::debug("TLS handshake failed from " + peer + ": " + ec.message());
            co_return;
        }
        co_await serveHttp(std::move(stream), mine, peer);
    }

    // Every connection is ended and run() returns once the last of their coroutines has, so that
    // none of them outlives what it uses (an upload its file store, say). Should one hang on, the
    // loop stops without it after a while and the transport is not to be destroyed.
    void shutdown() {
        asio::post(io, [this] {
            beast::error_code ec;
            acceptor.close(ec);
            signals.cancel(ec);
            drainDeadline.expires_after(kDrainLimit);
            drainDeadline.async_wait([this](const beast::error_code& waited) {
                if (!waited) {
                    log::warn("connections still open " + std::to_string(kDrainLimit.count()) +
                              " s after the shutdown began; stopping without them");
                    drained = false;
                    for (const auto& loop : loops) {
                        loop->stop();
                    }
                }
            });
            live.shutdownAll([this] {
                asio::post(io, [this] {
                    drainDeadline.cancel();
                    for (const auto& loop : loops) {
                        loop->release();
                    }
                });
            });
        });
    }

    static constexpr auto kDrainLimit = std::chrono::seconds(10);

    // A loop holds three descriptors of its own; under a low descriptor limit they would leave
    // none for connections, so the loops take a quarter of the limit at most.
    static std::vector<std::shared_ptr<NetworkLoop>> makeLoops(unsigned threads) {
        unsigned count = std::max(1u, threads);
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const auto fits = static_cast<unsigned>(std::max<rlim_t>(1, limit.rlim_cur / 4 / 3));
            if (fits < count) {
                log::info("network threads: " + std::to_string(fits) + " of the " + std::to_string(count) +
                          " asked for, under a limit of " + std::to_string(limit.rlim_cur) + " descriptors");
                count = fits;
            }
        }
        std::vector<std::shared_ptr<NetworkLoop>> made;
        for (unsigned i = 0; i < count; ++i) {
            made.push_back(std::make_shared<NetworkLoop>());
        }
        return made;
    }

    TransportOptions options;
    SessionRegistry sessions;
    AccountRates rates;
    Services services;
    // One a network thread; the first also accepts, and runs on the thread that calls run().
    std::vector<std::shared_ptr<NetworkLoop>> loops;
    asio::io_context& io;
    // After `loops`: what it still holds at its end is posted to the stopped context, never to a gone one.
    ReplyThread pauses{"rate pauses"};
    tcp::acceptor acceptor;
    asio::signal_set signals;
    std::optional<ssl::context> tls;
    tcp::endpoint bound;
    LiveSockets live;
    asio::steady_timer drainDeadline{io};
    std::atomic<bool> drained{true};
};

Transport::Transport(TransportOptions options, Engine& engine, Accounts& accounts, FileStore* files,
                     PushHub* push)
    : _impl(std::make_unique<Impl>(std::move(options), engine, accounts, files, push)) {}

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
    asio::co_spawn(_impl->io, _impl->accept(), logEscaped("the accept loop"));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < _impl->loops.size(); ++i) {
        threads.emplace_back([loop = _impl->loops[i], i] {
            nameThisThread("net-" + std::to_string(i));
            loop->run();
        });
    }
    _impl->loops.front()->run();
    for (auto& t : threads) {
        t.join();
    }
}

void Transport::stop() {
    _impl->shutdown();
}

bool Transport::drained() const {
    return _impl->drained.load();
}

bool isLoopbackAddress(const std::string& host) {
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

} // namespace lunvik::server
