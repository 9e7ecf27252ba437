#include "server/transport.h"

#include "core/codec.h"
#include "core/percent_encoding.h"
#include "server/accounts.h"
#include "server/client_session.h"
#include "server/engine.h"
#include "server/files.h"
#include "server/log.h"
#include "server/outbox.h"
#include "server/push.h"
#include "server/session_registry.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>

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
using core::percentDecode;
using core::percentEncode;
using core::wire::Failure;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The completion of a coroutine started on its own: an exception that escaped it is logged once,
// with the peer it served, instead of disappearing.
auto logEscaped(std::string what) {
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
};

// A reader that reads nothing at all after its queue overflowed is cut off after this.
constexpr auto kStuckReaderGrace = std::chrono::seconds(10);
// How long an oversize message may take to arrive in full before the connection is cut.
constexpr auto kOversizeDrainLimit = std::chrono::seconds(10);

constexpr std::size_t kSmallBodyBytes = 64 * 1024;
// Both limits are for bodies read whole into a string; uploads branch off before either is
// applied.
constexpr std::size_t kAdminBodyBytes = 1024 * 1024;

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
        // The bound is kept by reader() itself: Beast's would close the socket while a large
        // message still arrives, and the peer would never see the close code.
        _ws.read_message_max(0);
        // Binary messages of UTF-8 JSON: a reader need not check and convert them as text.
        _ws.binary(true);
        // One frame a message: cut into 4 KiB frames, a 2 MiB result part took 512 writes and the
        // reader had to join them again.
        _ws.auto_fragment(false);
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
        ClientSession::Post post = [weak, ex](std::function<void()> fn) {
            asio::post(ex, [weak, fn = std::move(fn)] {
                if (weak.lock()) {
                    fn();
                }
            });
        };
        _session = std::make_shared<ClientSession>(
            SessionServices{_services.engine, _services.accounts, *_services.sessions, _services.push},
            _outbox, _address, std::move(post));
        asio::co_spawn(ex, writer(self), logEscaped("the writer of the connection from " + _address));
        log::debug("connection opened from " + _address);

        co_await reader();

        _session->finish();
        _finished = true;
        _wake.cancel();
        log::debug("connection closed from " + _address);
    }

private:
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

    // A peer that keeps sending an oversize message for too long is cut off.
    void armDrainLimit() {
        _drainLimit.expires_after(kOversizeDrainLimit);
        _drainLimit.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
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
            bool tooBig = false;
            do {
                co_await _ws.async_read_some(buffer, kReadChunk, asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    co_return;
                }
                if (!tooBig && buffer.size() > limit) {
                    // Read to its end and dropped, within a time bound, so that the close code
                    // reaches a peer still sending.
                    tooBig = true;
                    armDrainLimit();
                }
                if (tooBig) {
                    buffer.clear();
                }
            } while (!_ws.is_message_done());
            if (tooBig) {
                _drainLimit.cancel();
                log::info("closing connection from " + _address + ": a message over " +
                          std::to_string(limit) + " bytes");
                requestClose(websocket::close_code::too_big,
                             "message larger than " + std::to_string(limit) + " bytes");
                co_return;
            }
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
    asio::steady_timer _drainLimit{_ws.get_executor()};
    bool _cutOffArmed = false;
};

// ---- the file store over HTTP ----

template <class T>
awaitable<std::optional<T>> onWorker(FileStore& files, asio::any_io_executor ex, std::function<T()> work) {
    // nullopt when the work threw.
    StrandSlot<std::optional<T>> wait(ex);
    auto done = wait.poster();
    std::function<void()> job = [done, work = std::move(work)] {
        try {
            done(work());
        } catch (const std::exception& e) {
            log::error(std::string("files: ") + e.what());
            done(std::nullopt);
        }
    };
    files.post(std::move(job));
    auto result = co_await wait.result();
    co_return result;
}

using FileHead = http::request_parser<http::empty_body>;

// The value of `key` in the query part of `target` (decoded); nullopt when absent or badly encoded.
std::optional<std::string> queryValue(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
            return percentDecode(pair.substr(key.size() + 1));
        }
        if (pair == key) {
            return std::string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> bearerToken(const http::fields& fields) {
    std::string_view value = fields[http::field::authorization];
    constexpr std::string_view kScheme = "bearer ";
    if (value.size() <= kScheme.size() || !beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    return std::string(value.substr(kScheme.size()));
}

// host[:port] characters only, so that a Host header cannot bend a download URL into something else.
bool plausibleHost(std::string_view host) {
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
               c == ']';
    });
}

template <class Body> void commonHeaders(http::response<Body>& response, bool keepAlive) {
    response.set(http::field::server, "lunvik-cloud");
    response.keep_alive(keepAlive);
}

http::response<http::string_body> jsonResponse(unsigned version, http::status status,
                                               const boost::json::value& body, bool keepAlive) {
    http::response<http::string_body> response{status, version};
    commonHeaders(response, keepAlive);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = boost::json::serialize(body) + "\n";
    response.prepare_payload();
    return response;
}

http::response<http::string_body> errorResponse(unsigned version, int status, std::string_view code,
                                                std::string_view message, bool keepAlive) {
    boost::json::object error{{"code", code}, {"message", message}};
    return jsonResponse(version, static_cast<http::status>(status), boost::json::object{{"error", error}},
                        keepAlive);
}

template <class Stream> constexpr bool kSecure = !std::is_same_v<Stream, PlainStream>;

template <class Stream>
boost::json::object describe(const FileObject& object, const Services& services,
                             const http::fields& request) {
    std::string host;
    if (services.files->options().publicHost) {
        host = *services.files->options().publicHost;
    } else if (plausibleHost(request[http::field::host])) {
        host = std::string(request[http::field::host]);
    } else {
        host = services.boundAddress;
    }
    return boost::json::object{{"name", object.name},
                               {"size", object.size},
                               {"contentType", object.contentType},
                               {"downloadUrl", std::string(kSecure<Stream> ? "https://" : "http://") + host +
                                                   "/v1/files/" + object.token}};
}

// After an early reply the rest of a body is not read: stop sending, drain a little so that the
// reply is not lost to a reset, then close.
template <class Stream> awaitable<void> lingerAndClose(Stream& stream, beast::flat_buffer& buffer) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    while (!ec && drained < (1u << 20)) {
        buffer.clear();
        std::size_t n = co_await beast::get_lowest_layer(stream).async_read_some(
            buffer.prepare(64 * 1024), asio::redirect_error(use_awaitable, ec));
        drained += n;
    }
    beast::get_lowest_layer(stream).socket().close(ec);
}

// PUT /v1/files?name=...: false when the connection must close.
template <class Stream>
awaitable<bool> serveUpload(Stream& stream, beast::flat_buffer& buffer, FileHead& head,
                            const Services& services) {
    const auto& request = head.get();
    const unsigned version = request.version();
    const auto announced = head.content_length();
    const std::optional<std::uint64_t> length =
        announced && !head.chunked() ? std::optional<std::uint64_t>(*announced) : std::nullopt;
    const bool bodyComing = head.chunked() || (length && *length > 0);
    beast::error_code ec;
    auto refuse = [&](int status, std::string_view code, std::string_view message) {
        return errorResponse(version, status, code, message, false);
    };
    std::optional<http::response<http::string_body>> failure;
    std::optional<std::string> name = queryValue(request.target(), "name");
    std::optional<std::string> token = bearerToken(request);
    std::string uid;
    if (!token) {
        failure = refuse(401, "unauthenticated", "The request needs a session token.");
    } else if (!name) {
        failure = refuse(400, "invalid-argument", "The request needs a percent-encoded name parameter.");
    } else if (!length) {
        failure = refuse(411, "invalid-argument", "The upload needs a Content-Length.");
    } else {
        Accounts& accounts = services.accounts;
        std::function<AuthResult()> resume = [&accounts, t = *token] { return accounts.resume(t); };
        auto auth = co_await onWorker<AuthResult>(*services.files, stream.get_executor(), std::move(resume));
        if (!auth || !std::holds_alternative<AuthOutcome>(*auth)) {
            failure = refuse(401, "unauthenticated", "The session token is not valid.");
        } else {
            uid = std::get<AuthOutcome>(*auth).user.uid;
        }
    }
    std::unique_ptr<Upload> upload;
    if (!failure) {
        FileStore& files = *services.files;
        using Begun = std::variant<std::unique_ptr<Upload>, FileError>;
        std::function<Begun()> begin = [&files, uid, n = *name, len = *length] {
            return files.begin(uid, n, len);
        };
        auto begun = co_await onWorker<Begun>(files, stream.get_executor(), std::move(begin));
        if (!begun) {
            failure = refuse(503, "unavailable", "The file store cannot take the upload now.");
        } else if (auto* e = std::get_if<FileError>(&*begun)) {
            failure = refuse(e->status, e->code, e->message);
        } else {
            upload = std::move(std::get<std::unique_ptr<Upload>>(*begun));
        }
    }
    if (failure) {
        failure->keep_alive(!bodyComing && request.keep_alive());
        co_await http::async_write(stream, *failure, asio::redirect_error(use_awaitable, ec));
        if (!ec && bodyComing) {
            co_await lingerAndClose(stream, buffer);
        }
        co_return !ec && !bodyComing && request.keep_alive();
    }

    if (beast::iequals(request[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        co_await http::async_write(stream, proceed, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return false;
        }
    }
    const bool keepAlive = request.keep_alive();
    // The body (its length is known: chunked uploads were refused) goes straight from the socket
    // into the file in large reads; Beast's parser would pass it through its buffer 64 KiB at a time.
    std::uint64_t remaining = *length;
    const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
    if (early > 0) {
        if (!upload->write(static_cast<const char*>(buffer.data().data()), early)) {
            auto response = refuse(503, "unavailable", "The file store could not keep the object.");
            co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
            co_return false;
        }
        buffer.consume(early);
        remaining -= early;
    }
    std::vector<char> chunk(1 << 20);
    while (remaining > 0) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), remaining));
        const std::size_t got = co_await stream.async_read_some(asio::buffer(chunk.data(), want),
                                                                asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return false; // the upload object goes, and its temporary file with it
        }
        if (!upload->write(chunk.data(), got)) {
            auto response = refuse(503, "unavailable", "The file store could not keep the object.");
            co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
            co_return false;
        }
        remaining -= got;
    }

    FileStore& files = *services.files;
    using Finished = std::variant<FileObject, FileError>;
    Upload* raw = upload.get();
    std::function<Finished()> finish = [&files, raw] { return files.finish(*raw); };
    auto finished = co_await onWorker<Finished>(files, stream.get_executor(), std::move(finish));
    http::response<http::string_body> response;
    if (!finished) {
        response = errorResponse(version, 503, "unavailable", "The file store could not keep the object.",
                                 keepAlive);
    } else if (auto* e = std::get_if<FileError>(&*finished)) {
        response = errorResponse(version, e->status, e->code, e->message, keepAlive);
    } else {
        const auto& object = std::get<FileObject>(*finished);
        response =
            jsonResponse(version, http::status::ok, describe<Stream>(object, services, request), keepAlive);
        log::debug("files: stored " + std::to_string(object.size) + " bytes for " + object.owner);
    }
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
    co_return !ec && keepAlive;
}

// GET /v1/files?name=...: the caller's own object.
template <class Stream>
awaitable<http::response<http::string_body>> serveMetadata(const http::request<http::string_body>& request,
                                                           const Services& services,
                                                           asio::any_io_executor ex) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    std::optional<std::string> name = queryValue(request.target(), "name");
    std::optional<std::string> token = bearerToken(request);
    if (!token) {
        co_return errorResponse(version, 401, "unauthenticated", "The request needs a session token.",
                                keepAlive);
    }
    if (!name) {
        co_return errorResponse(version, 400, "invalid-argument",
                                "The request needs a percent-encoded name parameter.", keepAlive);
    }
    Accounts& accounts = services.accounts;
    FileStore& files = *services.files;
    using Found = std::variant<FileObject, FileError>;
    std::function<Found()> look = [&accounts, &files, t = *token, n = *name]() -> Found {
        auto auth = accounts.resume(t);
        auto* ok = std::get_if<AuthOutcome>(&auth);
        if (!ok) {
            return FileError{401, "unauthenticated", "The session token is not valid."};
        }
        if (auto object = files.find(ok->user.uid, n)) {
            return *object;
        }
        return FileError{404, "not-found", "No object of that name."};
    };
    auto found = co_await onWorker<Found>(files, ex, std::move(look));
    if (!found) {
        co_return errorResponse(version, 503, "unavailable", "The file store cannot answer now.", keepAlive);
    }
    if (auto* e = std::get_if<FileError>(&*found)) {
        co_return errorResponse(version, e->status, e->code, e->message, keepAlive);
    }
    co_return jsonResponse(version, http::status::ok,
                           describe<Stream>(std::get<FileObject>(*found), services, request), keepAlive);
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// A single "bytes=a-b", "a-" or "-n" of an object of `size` bytes: nullopt for the whole object
// (absent, several ranges or a form not understood), count 0 with first == size when unsatisfiable.
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
    unsatisfiable = false;
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit || header.find(',') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view bounds = header.substr(kUnit.size());
    auto dash = bounds.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    auto number = [](std::string_view text, std::uint64_t& out) {
        if (text.empty() || text.size() > 19 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        out = std::stoull(std::string(text));
        return true;
    };
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::string_view left = bounds.substr(0, dash);
    std::string_view right = bounds.substr(dash + 1);
    if (left.empty()) {
        if (!number(right, b)) {
            return std::nullopt;
        }
        if (b == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        b = std::min(b, size);
        return ByteRange{size - b, b};
    }
    if (!number(left, a)) {
        return std::nullopt;
    }
    if (right.empty()) {
        b = size == 0 ? 0 : size - 1;
    } else if (!number(right, b) || b < a) {
        return std::nullopt;
    }
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    b = std::min(b, size - 1);
    return ByteRange{a, b - a + 1};
}

// filename="..." keeps printable ASCII but quotes and backslashes; filename* has the exact name.
std::string contentDisposition(std::string_view name) {
    auto slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.empty()) {
        last = "download";
    }
    std::string plain;
    for (char c : last) {
        auto u = static_cast<unsigned char>(c);
        plain += (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') ? '_' : c;
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + percentEncode(last);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// GET or HEAD /v1/files/<token>; false when the connection must close.
template <class Stream>
awaitable<bool> serveDownload(Stream& stream, const http::request<http::string_body>& request,
                              std::string token, const Services& services) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    FileStore& files = *services.files;
    beast::error_code ec;
    std::optional<FileObject> object;
    Fd file;
    // A re-upload may remove the old bytes between the look-up and the open: look again once.
    for (int attempt = 0; attempt < 2 && file.fd < 0; ++attempt) {
        std::function<std::optional<FileObject>()> look = [&files, token] { return files.byToken(token); };
        auto found =
            co_await onWorker<std::optional<FileObject>>(files, stream.get_executor(), std::move(look));
        object = found ? std::move(*found) : std::nullopt;
        if (!object) {
            break;
        }
        file.fd = ::open(files.objectPath(object->key).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (!object || file.fd < 0) {
        auto response = errorResponse(version, 404, "not-found", "No object at this address.", keepAlive);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    const std::string etag = "\"" + object->key + "\"";
    const std::uint64_t size = object->size;
    auto headers = [&](auto& response) {
        commonHeaders(response, keepAlive);
        response.set(http::field::etag, etag);
        response.set(http::field::accept_ranges, "bytes");
        response.set("X-Content-Type-Options", "nosniff");
        response.set(http::field::cache_control, "private, max-age=300");
        response.set(http::field::content_type, object->contentType);
        if (object->contentType.rfind("image/", 0) != 0) {
            response.set(http::field::content_disposition, contentDisposition(object->name));
        }
    };
    if (request[http::field::if_none_match] == etag) {
        http::response<http::empty_body> response{http::status::not_modified, version};
        headers(response);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    bool unsatisfiable = false;
    std::optional<ByteRange> range;
    if (request.count(http::field::range) != 0) {
        range = parseRange(request[http::field::range], size, unsatisfiable);
    }
    if (unsatisfiable) {
        http::response<http::empty_body> response{http::status::range_not_satisfiable, version};
        headers(response);
        response.set(http::field::content_range, "bytes */" + std::to_string(size));
        response.content_length(0);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    const ByteRange part = range ? *range : ByteRange{0, size};
    http::response<http::buffer_body> response{range ? http::status::partial_content : http::status::ok,
                                               version};
    headers(response);
    if (range) {
        response.set(http::field::content_range, "bytes " + std::to_string(part.first) + "-" +
                                                     std::to_string(part.first + part.count - 1) + "/" +
                                                     std::to_string(size));
    }
    response.content_length(part.count);
    const bool head = request.method() == http::verb::head;
    response.body().data = nullptr;
    response.body().more = !head && part.count > 0;
    http::response_serializer<http::buffer_body> serializer{response};
    if (head) {
        serializer.split(true);
        co_await http::async_write_header(stream, serializer, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    co_await http::async_write_header(stream, serializer, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return false;
    }
    std::vector<char> chunk(1 << 20);
    std::uint64_t offset = part.first;
    std::uint64_t remaining = part.count;
    while (remaining > 0) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        ssize_t n = ::pread(file.fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), remaining),
                            static_cast<off_t>(offset));
        if (n <= 0) {
            log::error("files: cannot read an object: " +
                       std::string(n < 0 ? std::strerror(errno) : "short file"));
            co_return false;
        }
        offset += static_cast<std::uint64_t>(n);
        remaining -= static_cast<std::uint64_t>(n);
        response.body().data = chunk.data();
        response.body().size = static_cast<std::size_t>(n);
        response.body().more = remaining > 0;
        co_await http::async_write(stream, serializer, asio::redirect_error(use_awaitable, ec));
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            co_return false;
        }
    }
    if (!serializer.is_done()) {
        response.body().data = nullptr;
        response.body().size = 0;
        response.body().more = false;
        co_await http::async_write(stream, serializer, asio::redirect_error(use_awaitable, ec));
    }
    co_return !ec && keepAlive;
}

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

// POST /v1/admin/push: an operator's message to a person's devices or to device tokens.
awaitable<http::response<http::string_body>> serveAdminPush(const http::request<http::string_body>& request,
                                                            const Services& services,
                                                            asio::any_io_executor ex) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    std::optional<std::string> offered = bearerToken(request);
    if (!offered || !adminKeyMatches(services.options.adminKey, *offered)) {
        auto response = errorResponse(
            version, 401, "unauthenticated",
            offered ? "The admin key is wrong." : "The request needs the admin key.", keepAlive);
        response.set(http::field::www_authenticate, "Bearer");
        co_return response;
    }
    auto parsed = parseAdminPush(request.body());
    if (auto* error = std::get_if<std::string>(&parsed)) {
        co_return errorResponse(version, 400, "invalid-argument", *error, keepAlive);
    }
    AdminPush& push = std::get<AdminPush>(parsed);
    PushHub& hub = *services.push;
    core::wire::PushMessage message = newPushMessage(std::move(push.notification), std::move(push.data));
    PushOutcome outcome;
    if (!push.uid) {
        outcome = hub.send(push.tokens, message);
    } else {
        std::optional<core::Path> profile;
        try {
            profile = core::Path::parse("users/" + *push.uid);
        } catch (const core::Error&) {
        }
        if (!profile || profile->parent().str() != "users") {
            co_return errorResponse(version, 400, "invalid-argument", "\"uid\" is not a user id.", keepAlive);
        }
        StrandSlot<std::optional<PushOutcome>> wait(ex);
        std::function<void(std::optional<PushOutcome>)> done = wait.poster();
        std::function<void(core::MapPtr)> send = [&hub, message, done](core::MapPtr document) {
            done(document
                     ? std::optional<PushOutcome>(hub.send(stringArray(document.get(), "tokens"), message))
                     : std::nullopt);
        };
        services.engine.read(std::move(*profile), std::move(send));
        std::optional<PushOutcome> sent = co_await wait.result();
        if (!sent) {
            co_return errorResponse(version, 404, "not-found", "No profile for this uid.", keepAlive);
        }
        outcome = *sent;
    }
    log::info("push: admin message " + message.messageId + " delivered to " +
              std::to_string(outcome.delivered) + ", queued for " + std::to_string(outcome.queued) +
              " devices");
    http::response<http::string_body> response{http::status::ok, version};
    commonHeaders(response, keepAlive);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = encodePushOutcome(outcome) + "\n";
    response.prepare_payload();
    co_return response;
}

template <class Stream> awaitable<void> serveHttp(Stream stream, Services services, std::string address) {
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
        const std::string_view path = head.get().target().substr(0, head.get().target().find('?'));
        if (services.files && path == "/v1/files" && head.get().method() == http::verb::put) {
            if (!co_await serveUpload(stream, buffer, head, services)) {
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
            auto connection = std::make_shared<Connection<Stream>>(std::move(stream), services, address);
            co_await connection->run(std::move(request));
            co_return;
        }
        const bool readOnly = request.method() == http::verb::get || request.method() == http::verb::head;
        constexpr std::string_view kDownloads = "/v1/files/";
        const std::string_view target = request.target();
        if (services.files && readOnly && target.substr(0, kDownloads.size()) == kDownloads) {
            std::string token(target.substr(kDownloads.size()));
            if (!co_await serveDownload(stream, request, std::move(token), services)) {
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

} // namespace

struct Transport::Impl {
    Impl(TransportOptions o, Engine& engine, Accounts& accounts, FileStore* files, PushHub* push)
        : options(std::move(o)), services{engine, accounts, options, files, push, {}, &sessions},
          acceptor(io), signals(io, SIGINT, SIGTERM) {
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
            tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io),
                                                                asio::redirect_error(use_awaitable, ec));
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
            socket.set_option(tcp::no_delay(true), ec);
            std::string peer = socket.remote_endpoint(ec).address().to_string();
            auto ex = socket.get_executor();
            if (tls) {
                asio::co_spawn(ex, serveTls(std::move(socket), peer),
                               logEscaped("the connection from " + peer));
            } else {
                asio::co_spawn(ex, serveHttp(PlainStream(std::move(socket)), services, peer),
                               logEscaped("the connection from " + peer));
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
    SessionRegistry sessions;
    Services services;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    std::optional<ssl::context> tls;
    tcp::endpoint bound;
};

Transport::Transport(TransportOptions options, Engine& engine, Accounts& accounts, FileStore* files,
                     PushHub* push)
    : _impl(std::make_unique<Impl>(std::move(options), engine, accounts, files, push)) {}

// Defined here, where Impl is complete, as unique_ptr needs the whole type to delete it.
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
        // An error means that shutdown() cancelled the wait, so only a real signal starts a
        // shutdown.
        if (!ec) {
            log::info("signal " + std::to_string(signal) + ": shutting down");
            _impl->shutdown();
        }
    });
    asio::co_spawn(_impl->io, _impl->accept(), logEscaped("the accept loop"));
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread runs the loop too: 4 threads means three more, and
    // 0 or 1 means none.
    for (unsigned i = 1; i < std::max(1u, _impl->options.threads); ++i) {
        threads.emplace_back([this] { _impl->io.run(); });
    }
    // Returns once no work is left or the drain limit has stopped the loop; the other threads
    // leave for the same reason, so the joins end.
    _impl->io.run();
    for (auto& t : threads) {
        t.join();
    }
}

// Does not wait: the shutdown is over when run() returns.
void Transport::stop() {
    _impl->shutdown();
}

// Only an IP address can be loopback here: "localhost" does not parse as one and gives false.
bool isLoopbackAddress(const std::string& host) {
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

HttpAnswer postJson(const std::string& url, const std::string& bearer, const std::string& body) {
    std::string_view rest = url;
    bool secure = false;
    if (rest.starts_with("https://")) {
        secure = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        throw std::runtime_error("the URL must begin with http:// or https://: " + url);
    }
    const auto slash = rest.find('/');
    const std::string authority(rest.substr(0, slash));
    const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::string host = authority;
    std::string port = secure ? "443" : "80";
    if (const auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        throw std::runtime_error("no host in " + url);
    }

    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, authority);
    request.set(http::field::user_agent, "lunvik-cloud");
    request.set(http::field::content_type, "application/json");
    request.set(http::field::authorization, "Bearer " + bearer);
    request.body() = body;
    request.prepare_payload();

    asio::io_context io;
    tcp::resolver resolver(io);
    beast::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) {
        throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
    }
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    auto exchange = [&](auto& stream) {
        http::write(stream, request, ec);
        if (!ec) {
            http::read(stream, buffer, response, ec);
        }
        if (ec) {
            throw std::runtime_error("no answer from " + authority + ": " + ec.message());
        }
    };
    if (secure) {
        ssl::context tlsContext(ssl::context::tls_client);
        tlsContext.set_default_verify_paths();
        tlsContext.set_verify_mode(ssl::verify_peer);
        TlsStream stream(io, tlsContext);
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
            throw std::runtime_error("cannot name the TLS host " + host);
        }
        stream.set_verify_callback(ssl::host_name_verification(host));
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        beast::get_lowest_layer(stream).connect(endpoints, ec);
        if (!ec) {
            stream.handshake(ssl::stream_base::client, ec);
        }
        if (ec) {
            throw std::runtime_error("cannot connect to " + authority + ": " + ec.message());
        }
        exchange(stream);
    } else {
        PlainStream stream(io);
        stream.expires_after(std::chrono::seconds(30));
        stream.connect(endpoints, ec);
        if (ec) {
            throw std::runtime_error("cannot connect to " + authority + ": " + ec.message());
        }
        exchange(stream);
    }
    return {static_cast<int>(response.result_int()), response.body()};
}

} // namespace lunvik::server
