// What the HTTP routes and the WebSocket connection share: Beast's types, the services they reach,
// and the small helpers of replies. Internal to the transport; it includes Beast, so only the
// transport's own files include it.
#pragma once

#include "server/base/log.h"
#include "server/net/transport_options.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::server {

class Accounts;
class AccountRates;
class Engine;
class FileStore;
class PushHub;
class ReplyThread;
class SessionRegistry;

namespace net {

class NetworkLoop;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// A plain TCP stream whose WebSocket teardown (below) reads until the peer closes.
struct DrainingRatePolicy : beast::unlimited_rate_policy {};
using PlainStream = beast::basic_stream<tcp, asio::any_io_executor, DrainingRatePolicy>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The server's half of a WebSocket close on a plain stream, found by Beast through the rate policy:
// stop sending, read until the peer closes (the stream's closing timeout bounds it), then close.
// Beast's own stops reading at the first bytes it drains and closes with those unread, which resets
// the connection and can cost the peer the close frame just sent (a 1009 to a peer still sending).
struct TeardownDrain {
    PlainStream& stream;
    std::unique_ptr<std::array<char, 4096>> buffer;
    bool started = false;

    template <class Self> void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
        beast::error_code ignored;
        if (!started) {
            started = true;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } else if (ec) {
            stream.socket().close(ignored);
            self.complete(ec == asio::error::eof ? beast::error_code{} : ec);
            return;
        }
        stream.socket().async_read_some(asio::buffer(*buffer), std::move(self));
    }
};

template <class Handler> void async_teardown(beast::role_type, PlainStream& stream, Handler&& handler) {
    asio::async_compose<Handler, void(beast::error_code)>(
        TeardownDrain{stream, std::make_unique<std::array<char, 4096>>()}, handler, stream.socket());
}

template <class Stream> constexpr bool kSecure = !std::is_same_v<Stream, PlainStream>;

// The completion of a coroutine started on its own: an exception that escaped it is logged once,
// with the peer it served, instead of disappearing.
inline auto logEscaped(std::string what) {
    return [what = std::move(what)](std::exception_ptr error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::error(what + " ended by an exception: " + e.what());
        } catch (...) {
            log::error(what + " ended by an exception of unknown type");
        }
    };
}

struct Services {
    Engine& engine;
    Accounts& accounts;
    const TransportOptions& options;
    FileStore* files = nullptr;
    PushHub* push = nullptr;
    std::string boundAddress;
    SessionRegistry* sessions = nullptr;
    AccountRates* rates = nullptr;
    ReplyThread* pauses = nullptr;
    NetworkLoop* loop = nullptr; // the connection's, set as it is accepted
    const std::vector<std::shared_ptr<NetworkLoop>>* loops = nullptr; // every one, for /metrics
};

// A value handed to a coroutine that waits for it on a strand. (No lambda temporaries in the
// co_await expression: GCC 12 miscompiles their captures inside coroutines.)
template <class T> class StrandSlot {
public:
    explicit StrandSlot(asio::any_io_executor ex)
        : _done(std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())),
          _slot(std::make_shared<std::optional<T>>()) {}

    // To be called on the strand.
    [[nodiscard]] std::function<void(T)> setter() const {
        return [done = _done, slot = _slot](T value) {
            *slot = std::move(value);
            done->cancel();
        };
    }

    // From any thread.
    [[nodiscard]] std::function<void(T)> poster() const {
        return [ex = _done->get_executor(), set = setter()](T value) {
            auto deliver = [set, value = std::make_shared<T>(std::move(value))] { set(std::move(*value)); };
            asio::post(ex, std::move(deliver));
        };
    }

    awaitable<T> result() {
        while (!*_slot) {
            beast::error_code ec;
            co_await _done->async_wait(asio::redirect_error(use_awaitable, ec));
        }
        co_return std::move(**_slot);
    }

private:
    std::shared_ptr<asio::steady_timer> _done;
    std::shared_ptr<std::optional<T>> _slot;
};

// The value of `key` in the query part of `target` (decoded); nullopt when absent or badly encoded.
[[nodiscard]] std::optional<std::string> queryValue(std::string_view target, std::string_view key);
[[nodiscard]] std::optional<std::string> bearerToken(const http::fields& fields);
// The 401 of a request that does not carry `adminKey` as its bearer token; nullopt when it does.
[[nodiscard]] std::optional<http::response<http::string_body>>
refusedWithoutAdminKey(const http::request<http::string_body>& request, std::string_view adminKey);

template <class Body> void commonHeaders(http::response<Body>& response, bool keepAlive) {
    response.set(http::field::server, "lunvik-cloud");
    response.keep_alive(keepAlive);
}

[[nodiscard]] http::response<http::string_body> jsonResponse(unsigned version, http::status status,
                                                             const boost::json::value& body, bool keepAlive);
[[nodiscard]] http::response<http::string_body>
errorResponse(unsigned version, int status, std::string_view code, std::string_view message, bool keepAlive);
[[nodiscard]] http::response<http::string_body> plainResponse(const http::request<http::string_body>& request,
                                                              http::status status, std::string body);

} // namespace net
} // namespace lunvik::server
