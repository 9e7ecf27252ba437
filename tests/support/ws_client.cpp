/*
 * Turns asynchronous Beast operations into blocking calls for tests. A public method starts an
 * operation and then runs the io_context on the calling thread through runUntil until a flag is
 * set or a deadline passes; no background thread exists, so bytes are read just while such a call
 * is running. The read handler splits messages into JSON objects and appends them to one queue,
 * which the await methods search and take from. A connection's end is recorded once as shared
 * state that stops further reads and writes. Connecting first resets that state, then goes through
 * TCP, TLS if wanted, and the WebSocket handshake.
 */
#include "support/ws_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>

namespace lunvik::test {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// 64 * 2^20 = 67,108,864 bytes, above Beast's default of 16 MiB; a longer incoming message makes
// the read fail.
constexpr std::size_t kReadMessageMax = 64u << 20;

// Accepts integers alone: 7 gives 7, while 7.0, "7", a missing key (null pointer) and an unsigned
// value above INT64_MAX give nullopt. An empty optional compares unequal to any id, so the callers
// below need no separate check.
std::optional<std::int64_t> asInteger(const json::value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_int64()) {
        return value->as_int64();
    }
    // The range check comes before the cast, since a larger value would turn negative and could
    // match a wrong id.
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value->as_uint64());
    }
    return std::nullopt;
}

// The absence of "event" is part of the test, so an event that happens to carry an "id" is not
// taken for a reply.
bool isReplyTo(const json::object& frame, std::int64_t id) {
    return !frame.contains("event") && asInteger(frame.if_contains("id")) == id;
}

bool isEventFor(const json::object& frame, std::int64_t target) {
    return frame.contains("event") && asInteger(frame.if_contains("target")) == target;
}

// Runs `ioc` until `done()` or the deadline; false on the deadline.
template <class Done> bool runUntil(net::io_context& ioc, Done done, Clock::time_point deadline) {
    // The condition is tested before the clock, so work that is already done counts as success
    // even with an expired deadline or a zero timeout.
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        // An io_context that ran out of work stays stopped, and its run functions return at once
        // until restart() is called.
        if (ioc.stopped()) {
            ioc.restart();
        }
        // Zero handlers without a stopped context just means the time ran out; the next pass of
        // the loop then returns false.
        if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped() && !done()) {
            // Out of work: nothing can make `done()` true any more.
            return done();
        }
    }
    return true;
}

std::string randomSuffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        // sizeof counts the terminating NUL, so 37 - 1 = 36 keeps the index on the letters and
        // digits.
        text += alphabet[generator() % (sizeof alphabet - 1)];
    }
    return text;
}

// Shared by uniqueEmail and uniqueBatchId, so an e-mail with 1 may be followed by a batch with 2.
// It restarts with each process, which is why the names also carry a random suffix.
std::atomic<long> uniqueCounter{0};

} // namespace

struct WsClient::Impl {
    using PlainStream = websocket::stream<beast::tcp_stream>;
    using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    // Declared before the streams and therefore destroyed after them: a stream must not outlive
    // its io_context. The same order keeps sslContext alive for the TLS stream.
    net::io_context ioc;
    ssl::context sslContext{ssl::context::tls_client};
    // At most one of plain and tls is set, because reset() clears both before a new connection is
    // made.
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer readBuffer;
    // True while an async_read is outstanding. Beast permits one at a time, and startRead() relies
    // on this flag to keep to that.
    bool reading = false;
    // Bumped on every new connection, so that a late handler of the previous one changes nothing.
    std::uint64_t generation = 0;
    // New frames go to the back, and takers may erase from the middle. Positions already searched
    // stay valid while waiting, because pump() does nothing to the queue but append.
    std::deque<json::object> frames;
    // Empty while no end of the connection has been noticed. Once set, startRead() starts no read
    // and write() throws.
    std::optional<CloseInfo> closedInfo;
    // Not touched by reset(), so ids go on rising across reconnects of the same client.
    std::int64_t nextId = 1;
    std::vector<std::pair<std::string, std::string>> handshakeHeaders;

    Impl() { sslContext.set_verify_mode(ssl::verify_none); }

    [[nodiscard]] bool connected() const { return plain != nullptr || tls != nullptr; }

    // The callable is instantiated for both stream types, so its body must compile for each; hence
    // the generic lambdas at the call sites.
    template <class F> void withStream(F&& f) {
        if (tls) {
            f(*tls);
        } else if (plain) {
            f(*plain);
        } else {
            throw std::logic_error("WsClient: not connected");
        }
    }

    template <class Stream> static void configure(Stream& ws) {
        ws.read_message_max(kReadMessageMax);
        // With automatic fragmenting off, one async_write_some call sends exactly one frame, which
        // sendFragmented needs to control the frame sizes.
        ws.auto_fragment(false);
        ws.text(true);
        // The suggested client settings limit the handshake but set no idle timeout, so a quiet
        // connection stays up and waiting is bounded by the callers' deadlines.
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    }

    // Keeps the first cause: if the read handler has already stored the server's close code, a
    // write error that follows does not replace it with 1006.
    void fail(const std::string& what) {
        if (!closedInfo) {
            closedInfo = CloseInfo{1006, what};
        }
    }

    // One message may hold several JSON texts separated by newlines. For two 8-byte objects, each
    // followed by a newline (18 bytes), the pieces are 0-8 and 9-17, then an empty one at 18,
    // which is skipped. An empty message adds no frame.
    void onMessage() {
        const std::string text = beast::buffers_to_string(readBuffer.data());
        readBuffer.consume(readBuffer.size());
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string_view piece(text.data() + start, end - start);
            if (!piece.empty()) {
                json::error_code ec;
                json::value parsed = json::parse(piece, ec);
                // Valid JSON that is no object, such as an array, is wrapped too. The wrapper has
                // neither "id" nor "event", so awaitReply and awaitEvent pass over it and
                // nextFrame can return it.
                if (ec || !parsed.is_object()) {
                    // Kept visible rather than dropped, so that the test that waits for it fails clearly.
                    frames.push_back(json::object{{"$malformed", piece}});
                } else {
                    frames.push_back(std::move(parsed.as_object()));
                }
            }
            start = end + 1;
        }
    }

    // Safe to call repeatedly: it does nothing while a read is pending, after the connection has
    // ended or without a stream. The handler calls it again after each message, so reading goes on
    // for as long as the io_context is being run.
    void startRead() {
        if (reading || closedInfo || !connected()) {
            return;
        }
        reading = true;
        withStream([this](auto& ws) {
            ws.async_read(readBuffer, [this, &ws, gen = generation](beast::error_code ec, std::size_t) {
                // This must stay the first check: after a reset the stream behind `ws` is gone,
                // and `reading` belongs to the next connection.
                if (gen != generation) {
                    return;
                }
                reading = false;
                if (ec == websocket::error::closed) {
                    const auto& reason = ws.reason();
                    closedInfo = CloseInfo{static_cast<int>(reason.code), std::string(reason.reason.c_str())};
                    return;
                }
                if (ec) {
                    // A close frame may have come before the error (our answer to it could not be sent).
                    const auto& reason = ws.reason();
                    if (reason.code != websocket::close_code::none) {
                        closedInfo =
                            CloseInfo{static_cast<int>(reason.code), std::string(reason.reason.c_str())};
                    } else {
                        fail("connection ended without a close frame: " + ec.message());
                    }
                    return;
                }
                onMessage();
                startRead();
            });
        });
    }

    // Runs the reader until the queue grows past `seen`, the connection closes, or the deadline.
    bool pump(std::size_t seen, Clock::time_point deadline) {
        // Also returns true when the connection closes, so callers must look at closedInfo and not
        // take true to mean a new frame.
        startRead();
        return runUntil(
            ioc, [&] { return frames.size() > seen || closedInfo.has_value(); }, deadline);
    }

    // One message, or with `fin` false one fragment of it (later calls continue the message).
    void write(std::string_view text, Millis timeout, bool fin = true) {
        if (closedInfo) {
            throw std::runtime_error("WsClient: cannot send, the connection is closed (code " +
                                     std::to_string(closedInfo->code) + ")");
        }
        // The handler shares ownership of the text and the flags, because a timeout leaves this
        // function while the handler is still pending.
        auto payload = std::make_shared<std::string>(text);
        auto done = std::make_shared<bool>(false);
        auto result = std::make_shared<beast::error_code>();
        withStream([&](auto& ws) {
            ws.async_write_some(fin, net::buffer(*payload),
                                [payload, done, result](beast::error_code ec, std::size_t) {
                                    *done = true;
                                    *result = ec;
                                });
        });
        // Reading at the same time lets a server that refuses a large message close the connection
        // while we still write.
        startRead();
        if (!runUntil(
                ioc, [&] { return *done; }, Clock::now() + timeout)) {
            abort();
            throw std::runtime_error("WsClient: a write did not complete in time");
        }
        // A failed write is recorded and not thrown, so that a test can send something the server
        // refuses and then examine the close code. The next write throws.
        if (*result) {
            fail("write failed: " + result->message());
        }
    }

    // Closes the socket without a close frame. Pending operations then complete with an error, but
    // their handlers need another run of the io_context, so callers that depend on them call
    // runUntil afterwards.
    void abort() {
        beast::error_code ignored;
        if (tls) {
            beast::get_lowest_layer(*tls).socket().close(ignored);
        } else if (plain) {
            beast::get_lowest_layer(*plain).socket().close(ignored);
        }
        fail("closed by the test after a timeout");
    }

    template <class Stream>
    void handshake(Stream& ws, const std::string& host, std::uint16_t port, const std::string& path,
                   Clock::time_point deadline) {
        bool done = false;
        beast::error_code result;
        ws.set_option(
            websocket::stream_base::decorator([headers = handshakeHeaders](websocket::request_type& req) {
                for (const auto& [name, value] : headers) {
                    req.set(name, value);
                }
            }));
        ws.async_handshake(host + ":" + std::to_string(port), path, [&](beast::error_code ec) {
            done = true;
            result = ec;
        });
        if (!runUntil(
                ioc, [&] { return done; }, deadline)) {
            abort();
            // The handler refers to the local `done` and `result`; this run lets the cancelled
            // operation finish before they go out of scope.
            runUntil(
                ioc, [&] { return done; }, Clock::now() + 2s);
            throw std::runtime_error("WebSocket handshake with " + host + " timed out");
        }
        if (result) {
            throw std::runtime_error("WebSocket handshake with " + host + " failed: " + result.message());
        }
    }

    void connectTcp(beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                    Clock::time_point deadline) {
        tcp::resolver resolver(ioc);
        const auto endpoints = resolver.resolve(host, std::to_string(port));
        bool done = false;
        beast::error_code result;
        // The stream's own timer cancels the connect at the deadline. The wait below lasts 2 s
        // longer, so that the handler can still run and report that error.
        stream.expires_at(deadline);
        stream.async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
            done = true;
            result = ec;
        });
        runUntil(
            ioc, [&] { return done; }, deadline + 2s);
        // The WebSocket stream has its own timeouts, and Beast requires the timer of the TCP
        // stream below it to be off by then.
        stream.expires_never();
        if (!done || result) {
            throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                                     (done ? result.message() : std::string("timed out")));
        }
    }

    // The order matters: the pending read is cancelled and drained while its stream exists, then
    // the generation changes so that a handler still left over is ignored, and then the streams
    // go. closedInfo is cleared after abort(), which sets it. Handshake headers and nextId are
    // kept.
    void reset() {
        if (connected() && reading) {
            abort();
            runUntil(
                ioc, [&] { return !reading; }, Clock::now() + 2s);
        }
        ++generation;
        plain.reset();
        tls.reset();
        frames.clear();
        closedInfo.reset();
        reading = false;
        readBuffer.consume(readBuffer.size());
        ioc.restart();
    }
};

WsClient::WsClient() : _impl(std::make_unique<Impl>()) {
    // A write to a socket the server has closed must fail, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
}
WsClient::~WsClient() = default;
// Moving transfers the pointer and leaves Impl at its address, so pending handlers that captured
// it stay valid. A moved-from client has no Impl and can just be destroyed or assigned to.
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

void WsClient::setHandshakeHeader(std::string name, std::string value) {
    _impl->handshakeHeaders.emplace_back(std::move(name), std::move(value));
}

void WsClient::connect(const std::string& host, std::uint16_t port, const std::string& path) {
    _impl->reset();
    // One deadline covers both TCP connect and handshake, so together they share the 15 s.
    const auto deadline = Clock::now() + kDefaultTimeout;
    auto ws = std::make_unique<Impl::PlainStream>(_impl->ioc);
    _impl->connectTcp(beast::get_lowest_layer(*ws), host, port, deadline);
    Impl::configure(*ws);
    // Stored before the handshake because abort(), which handshake() calls on a timeout, finds the
    // socket through this member. On failure it is cleared again, so isOpen() gives false.
    _impl->plain = std::move(ws);
    try {
        _impl->handshake(*_impl->plain, host, port, path, deadline);
    } catch (...) {
        _impl->plain.reset();
        throw;
    }
}

void WsClient::connectTls(const std::string& host, std::uint16_t port, const std::string& path) {
    _impl->reset();
    const auto deadline = Clock::now() + kDefaultTimeout;
    auto ws = std::make_unique<Impl::TlsStream>(_impl->ioc, _impl->sslContext);
    _impl->connectTcp(beast::get_lowest_layer(*ws), host, port, deadline);
    bool done = false;
    beast::error_code result;
    // TLS is negotiated on the layer below the WebSocket stream, since the upgrade request must
    // already travel encrypted.
    ws->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        done = true;
        result = ec;
    });
    runUntil(
        _impl->ioc, [&] { return done; }, deadline);
    if (!done || result) {
        throw std::runtime_error("TLS handshake with " + host +
                                 " failed: " + (done ? result.message() : std::string("timed out")));
    }
    Impl::configure(*ws);
    _impl->tls = std::move(ws);
    try {
        _impl->handshake(*_impl->tls, host, port, path, deadline);
    } catch (...) {
        _impl->tls.reset();
        throw;
    }
}

void WsClient::sendRaw(std::string_view text) {
    _impl->write(text, kDefaultTimeout);
}

// "abcdefg" with 3 goes out as "abc", "def" and "g", the last with the final flag. Empty text
// still sends one empty final frame, and a size of 0 is raised to 1, as it would otherwise make no
// progress.
void WsClient::sendFragmented(std::string_view text, std::size_t fragmentBytes) {
    fragmentBytes = std::max<std::size_t>(fragmentBytes, 1);
    do {
        const auto piece = text.substr(0, fragmentBytes);
        text.remove_prefix(piece.size());
        _impl->write(piece, kDefaultTimeout, text.empty());
    } while (!text.empty() && !_impl->closedInfo);
}

std::int64_t WsClient::request(std::string_view op, json::object fields) {
    const std::int64_t id = _impl->nextId++;
    json::object frame;
    frame["id"] = id;
    frame["op"] = op;
    // Copied after "id" and "op", so a caller's field of the same name replaces them; the returned
    // id is then not the one sent.
    for (auto& field : fields) {
        frame[field.key()] = std::move(field.value());
    }
    sendRaw(json::serialize(frame));
    return id;
}

// Searches the queue first and reads after that, so replies to pipelined requests can be awaited
// in any order. The deadline is fixed once, so unrelated frames do not prolong the wait.
json::object WsClient::awaitReply(std::int64_t id, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t scanned = 0;
    for (;;) {
        auto& frames = _impl->frames;
        for (std::size_t i = scanned; i < frames.size(); ++i) {
            if (isReplyTo(frames[i], id)) {
                json::object reply = std::move(frames[i]);
                frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(i));
                return reply;
            }
        }
        // With three frames and no match this becomes 3, and the next pass starts at index 3. The
        // close check follows the search, so a reply that came before the close is still returned.
        scanned = frames.size();
        if (_impl->closedInfo) {
            throw std::runtime_error(
                "no reply to request " + std::to_string(id) + ": the connection closed with code " +
                std::to_string(_impl->closedInfo->code) + " (" + _impl->closedInfo->reason + ")");
        }
        if (!_impl->pump(scanned, deadline) && frames.size() == scanned && !_impl->closedInfo) {
            throw std::runtime_error("no reply to request " + std::to_string(id) + " within " +
                                     std::to_string(timeout.count()) + " ms");
        }
    }
}

json::object WsClient::call(std::string_view op, json::object fields, Millis timeout) {
    return awaitReply(request(op, std::move(fields)), timeout);
}

// Takes the oldest matching event, so repeated calls give a target's events in order of arrival.
json::object WsClient::awaitEvent(std::int64_t target, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t scanned = 0;
    for (;;) {
        auto& frames = _impl->frames;
        for (std::size_t i = scanned; i < frames.size(); ++i) {
            if (isEventFor(frames[i], target)) {
                json::object event = std::move(frames[i]);
                frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(i));
                return event;
            }
        }
        scanned = frames.size();
        if (_impl->closedInfo) {
            throw std::runtime_error("no event for target " + std::to_string(target) +
                                     ": the connection closed with code " +
                                     std::to_string(_impl->closedInfo->code));
        }
        if (!_impl->pump(scanned, deadline) && frames.size() == scanned && !_impl->closedInfo) {
            throw std::runtime_error("no event for target " + std::to_string(target) + " within " +
                                     std::to_string(timeout.count()) + " ms");
        }
    }
}

std::optional<json::object> WsClient::nextFrame(Millis timeout) {
    auto& frames = _impl->frames;
    // A queued frame is returned without waiting, also after the connection has closed.
    if (frames.empty() && !_impl->closedInfo) {
        _impl->pump(0, Clock::now() + timeout);
    }
    if (frames.empty()) {
        return std::nullopt;
    }
    json::object frame = std::move(frames.front());
    frames.pop_front();
    return frame;
}

void WsClient::expectNoFrame(Millis wait) {
    auto& frames = _impl->frames;
    if (frames.empty() && !_impl->closedInfo) {
        _impl->pump(0, Clock::now() + wait);
    }
    if (!frames.empty()) {
        // Frames queued before the call count as well. The failure is non-fatal: the test
        // continues, and the frame stays in the queue.
        ADD_FAILURE() << "expected no frame, got " << toText(frames.front());
    }
}

std::size_t WsClient::queued() const {
    // Counts what earlier calls have read; it does not look at the socket.
    return _impl->frames.size();
}

std::optional<CloseInfo> WsClient::awaitClose(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!_impl->closedInfo && _impl->connected()) {
        // Passing the current size makes pump() return for each new frame, and the loop then waits
        // on with the same deadline.
        if (!_impl->pump(_impl->frames.size(), deadline) && !_impl->closedInfo) {
            return std::nullopt;
        }
    }
    return _impl->closedInfo;
}

bool WsClient::isOpen() const {
    // Reflects what has been read so far: a close by the server goes unnoticed until a later call
    // runs the reader.
    return _impl->connected() && !_impl->closedInfo;
}

const std::optional<CloseInfo>& WsClient::closed() const {
    return _impl->closedInfo;
}

void WsClient::close() {
    if (!isOpen()) {
        return;
    }
    bool done = false;
    _impl->withStream([&](auto& ws) {
        ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    });
    _impl->startRead();
    if (!runUntil(
            _impl->ioc, [&] { return done; }, Clock::now() + 5s)) {
        _impl->abort();
        runUntil(
            _impl->ioc, [&] { return done; }, Clock::now() + 2s);
    }
    // Keeps the code the read handler stored from the server's close frame. After a timeout
    // abort() has already recorded 1006, so this 1000 is not used then.
    if (!_impl->closedInfo) {
        _impl->closedInfo = CloseInfo{1000, "closed by the client"};
    }
}

namespace {

// Throws unless the reply has a "result" and no error object. E-mail and password are the caller's
// own values, and the token stays empty when the reply holds no string for it.
Account accountFrom(const json::object& reply, const std::string& what, const std::string& email,
                    const std::string& password) {
    if (!errorCode(reply).empty() || !reply.contains("result")) {
        throw std::runtime_error(what + " refused: " + toText(reply));
    }
    const auto& result = reply.at("result").as_object();
    Account account;
    account.user = result.at("user").as_object();
    account.uid = std::string(account.user.at("uid").as_string());
    account.email = email;
    account.password = password;
    if (const auto* token = result.if_contains("token"); token != nullptr && token->is_string()) {
        account.token = std::string(token->as_string());
    }
    return account;
}

} // namespace

Account WsClient::signUp(const std::string& email, const std::string& password) {
    return accountFrom(call("signUp", {{"email", email}, {"password", password}}), "signUp", email, password);
}

Account WsClient::signIn(const std::string& email, const std::string& password) {
    return accountFrom(call("signIn", {{"email", email}, {"password", password}}), "signIn", email, password);
}

json::object WsClient::resume(const std::string& token) {
    const auto reply = call("resume", {{"token", token}});
    // The return copies the user object out of `reply`, which ends with this function.
    return resultOf(reply).at("user").as_object();
}

json::object WsClient::commit(const std::string& batchId, json::array writes, Millis timeout) {
    // An error reply is returned and not thrown, so tests can check refusals; a timeout or a close
    // still throws.
    return call("commit", {{"batch", batchId}, {"writes", std::move(writes)}}, timeout);
}

json::object WsClient::listen(std::int64_t target, json::object query, Millis timeout) {
    const auto id = request("listen", {{"target", target}, {"query", std::move(query)}});
    // A snapshot that overtakes the reply stays queued, and awaitEvent finds it there. Each wait
    // gets the full timeout, so the whole call may take longer than one.
    const auto reply = awaitReply(id, timeout);
    if (!errorCode(reply).empty()) {
        throw std::runtime_error("listen refused: " + toText(reply));
    }
    auto event = awaitEvent(target, timeout);
    if (event.at("event") != "snapshot") {
        throw std::runtime_error("expected a snapshot after listen, got " + toText(event));
    }
    // A large result comes in parts: they are joined here, and "parts" says how many there were.
    std::int64_t parts = 1;
    // The first event collects the docs, and its "more" drives the loop. Parts with 100, 100 and
    // 20 docs, the first two marked true, end as 220 docs and "parts" 3. Other fields of later
    // parts are dropped.
    while (const auto* more = event.if_contains("more")) {
        if (!more->is_bool() || !more->as_bool()) {
            throw std::runtime_error("\"more\" must be true when present: " + toText(event));
        }
        auto next = awaitEvent(target, timeout);
        if (next.at("event") != "snapshot") {
            throw std::runtime_error("expected the next part of a snapshot, got " + toText(next));
        }
        ++parts;
        auto& docs = event.at("docs").as_array();
        for (auto& d : next.at("docs").as_array()) {
            docs.push_back(std::move(d));
        }
        // Removed and then copied from the part just joined, so the last part, which has no
        // "more", ends the loop.
        event.erase("more");
        if (const auto* nextMore = next.if_contains("more")) {
            event["more"] = *nextMore;
        }
    }
    event["parts"] = parts;
    return event;
}

void WsClient::unlisten(std::int64_t target) {
    // Events for the target that are already queued remain there.
    const auto reply = call("unlisten", {{"target", target}});
    (void)resultOf(reply);
}

// ---- helpers ----

std::string errorCode(const json::object& reply) {
    const auto* error = reply.if_contains("error");
    if (error == nullptr || !error->is_object()) {
        return {};
    }
    const auto* code = error->as_object().if_contains("code");
    // An error object without a string code gives "?", so callers that test for an empty result
    // still see a refusal.
    return code != nullptr && code->is_string() ? std::string(code->as_string()) : std::string("?");
}

// The reference points into `reply`, which must outlive its use; keep the reply in a variable and
// do not bind the result of a temporary.
const json::object& resultOf(const json::object& reply) {
    const auto* result = reply.if_contains("result");
    if (result == nullptr || !result->is_object()) {
        throw std::runtime_error("expected a result, got " + toText(reply));
    }
    return result->as_object();
}

std::string toText(const json::value& value) {
    return json::serialize(value);
}

std::string str(const json::value& value) {
    // The string "5" and the number 5 both give 5 here, whereas toText keeps the quotes of the
    // string.
    return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

json::value parseJson(std::string_view text) {
    // Throws on malformed text, unlike the parse of incoming messages.
    return json::parse(text);
}

std::string uniqueEmail(std::string_view prefix) {
    return std::string(prefix) + "." + std::to_string(++uniqueCounter) + "." + randomSuffix() +
           "@example.test";
}

std::string uniqueBatchId() {
    return "b-" + std::to_string(++uniqueCounter) + "-" + randomSuffix();
}

json::object setWrite(const std::string& path, json::object fields, bool merge) {
    return {{"set", path}, {"fields", std::move(fields)}, {"merge", merge}};
}

json::object updateWrite(const std::string& path, json::object fields) {
    return {{"update", path}, {"fields", std::move(fields)}};
}

json::object deleteWrite(const std::string& path) {
    return {{"delete", path}};
}

// The marker takes the place of a field's value: a field "at" set to it is sent as
// "at":{"$serverTimestamp":true}, with no time from the client.
json::object serverTimestamp() {
    return {{"$serverTimestamp", true}};
}

json::object arrayUnion(json::array elements) {
    return {{"$arrayUnion", std::move(elements)}};
}

json::object arrayRemove(json::array elements) {
    return {{"$arrayRemove", std::move(elements)}};
}

// Uses its own io_context, so it does not disturb an open WsClient. Connect, write and read are
// chained through their handlers, and the first error or the finished read sets `done`. An HTTP
// error status does not throw; it is returned in `status`.
HttpResponse httpGet(const std::string& host, std::uint16_t port, const std::string& target, Millis timeout) {
    net::io_context ioc;
    const auto deadline = Clock::now() + timeout;
    beast::tcp_stream stream(ioc);
    tcp::resolver resolver(ioc);
    const auto endpoints = resolver.resolve(host, std::to_string(port));
    // Set once for the whole chain, so the three steps share a single time limit.
    stream.expires_at(deadline);

    bool done = false;
    beast::error_code result;
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host + ":" + std::to_string(port));
    request.set(http::field::connection, "close");
    http::response<http::string_body> response;
    beast::flat_buffer buffer;

    stream.async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) {
            done = true;
            result = ec;
            return;
        }
        http::async_write(stream, request, [&](beast::error_code ec2, std::size_t) {
            if (ec2) {
                done = true;
                result = ec2;
                return;
            }
            http::async_read(stream, buffer, response, [&](beast::error_code ec3, std::size_t) {
                done = true;
                result = ec3;
            });
        });
    });
    runUntil(
        ioc, [&] { return done; }, deadline + 2s);
    if (!done || result) {
        throw std::runtime_error("GET " + target +
                                 " failed: " + (done ? result.message() : std::string("timed out")));
    }
    HttpResponse out;
    out.status = static_cast<int>(response.result_int());
    out.body = response.body();
    out.contentType = std::string(response[http::field::content_type]);
    return out;
}

} // namespace lunvik::test
