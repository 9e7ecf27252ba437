#include "lunvik_load.h"

#include "support/server_process.h"
#include "support/ws_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unordered_map>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used both for the commits and for the listeners' query; the two have to name the same collection
// or no delivery would be counted.
constexpr const char* kRoom = "rooms/Genel/messages";

// Steady time only has meaning on one machine, which is enough here since send and arrival are
// stamped by the same process. Wall-clock adjustments cannot disturb the latencies.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using Settings = lunvik::bench::LoadSettings;
using lunvik::bench::LoadFigures;

// ---- one asynchronous WebSocket connection ----

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The instance must be owned by a shared_ptr before open is called, since each pending
    // operation keeps it alive through shared_from_this. There is no lock: once open, use it only
    // on the thread that runs ioc.
    explicit Connection(net::io_context& ioc) : _ws(ioc) {}

    // The view points into the read buffer and is valid only during the call.
    std::function<void(std::string_view)> onFrame;
    // Called at most once, and not after close() on this side. 1006 stands for an end without a
    // WebSocket close handshake; the reason is then the error text.
    std::function<void(int code, const std::string& reason)> onClose;

    // done is called with true only after the handshake and once the first read is armed, so a
    // frame sent from done already has a read waiting for its reply.
    void open(const tcp::endpoint& endpoint, const std::string& hostHeader, std::function<void(bool)> done) {
        auto self = shared_from_this();
        beast::get_lowest_layer(_ws).expires_after(30s);
        beast::get_lowest_layer(_ws).async_connect(endpoint, [self, hostHeader, done](beast::error_code ec) {
            if (ec) {
                done(false);
                return;
            }
            // The websocket stream runs its own timeouts from here on; the 30 s deadline of the
            // TCP stream would otherwise end the connection in the middle of a run.
            beast::get_lowest_layer(self->_ws).expires_never();
            self->_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            self->_ws.read_message_max(64u << 20);
            self->_ws.auto_fragment(false);
            self->_ws.text(true);
            self->_ws.async_handshake(hostHeader, "/v1/ws", [self, done](beast::error_code ec2) {
                if (ec2) {
                    done(false);
                    return;
                }
                self->read();
                done(true);
            });
        });
    }

    void send(std::string frame) {
        if (_closed) {
            return;
        }
        // Beast allows one write at a time on a stream, so frames queue here, and _writing tells
        // whether a chain of writes is already under way to pick them up.
        _out.push_back(std::move(frame));
        if (!_writing) {
            writeNext();
        }
    }

    void close() {
        if (_closed) {
            return;
        }
        // Set before the socket goes down, so that the read that now fails sees a deliberate close
        // and does not report it through onClose.
        _closed = true;
        beast::error_code ignored;
        beast::get_lowest_layer(_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(_ws).socket().close(ignored);
    }

    [[nodiscard]] bool closed() const { return _closed; }

private:
    void read() {
        auto self = shared_from_this();
        _ws.async_read(_buffer, [self](beast::error_code ec, std::size_t) {
            if (ec) {
                const bool wasClosed = self->_closed;
                self->_closed = true;
                if (!wasClosed && self->onClose) {
                    const int code =
                        ec == websocket::error::closed ? static_cast<int>(self->_ws.reason().code) : 1006;
                    self->onClose(code, ec == websocket::error::closed
                                            ? std::string(self->_ws.reason().reason.c_str())
                                            : ec.message());
                }
                return;
            }
            const auto data = self->_buffer.cdata();
            std::string_view text(static_cast<const char*>(data.data()), data.size());
            // One message may hold several JSON texts separated by newlines: two texts joined by a
            // newline lead to two onFrame calls, and empty pieces are skipped.
            while (!text.empty()) {
                const auto newline = text.find('\n');
                const auto piece = text.substr(0, newline);
                if (!piece.empty() && self->onFrame) {
                    self->onFrame(piece);
                }
                if (newline == std::string_view::npos) {
                    break;
                }
                text.remove_prefix(newline + 1);
            }
            // Only now may the buffer be reused, because the pieces handed out above are views
            // into it. Reading again afterwards keeps one read pending at a time.
            self->_buffer.consume(self->_buffer.size());
            self->read();
        });
    }

    void writeNext() {
        if (_out.empty() || _closed) {
            _writing = false;
            return;
        }
        _writing = true;
        auto self = shared_from_this();
        // async_write does not copy the text, so the string stays at the front of the deque until
        // the handler pops it; push_back on a deque leaves references to existing elements valid.
        _ws.async_write(net::buffer(_out.front()), [self](beast::error_code ec, std::size_t) {
            self->_out.pop_front();
            if (ec) {
                self->_writing = false;
                return;
            }
            self->writeNext();
        });
    }

    websocket::stream<beast::tcp_stream> _ws;
    beast::flat_buffer _buffer;
    std::deque<std::string> _out;
    bool _writing = false;
    bool _closed = false;
};

// Parses the frames of one thread into a reused buffer, so that parsing allocates next to nothing;
// the value lives only during the call of `use`.
class FrameParser {
public:
    // Parses one complete JSON text and passes it to use if it is an object; malformed text and
    // other values are dropped silently. use must not call parse again on the same parser, as the
    // value it reads lives in _buffer.
    template <class Use> void parse(std::string_view text, Use&& use) {
        // Starts at the beginning of _buffer on every call, which reclaims the previous frame's
        // memory at no cost; a frame that needs more than 64 KiB continues on the heap.
        json::monotonic_resource resource(_buffer, sizeof _buffer);
        json::error_code ec;
        _parser.reset(json::storage_ptr(&resource));
        _parser.write(text.data(), text.size(), ec);
        if (!ec) {
            _parser.finish(ec);
        }
        if (ec) {
            _parser.reset();
            return;
        }
        const json::value value = _parser.release();
        if (value.is_object()) {
            use(value.as_object());
        }
    }

private:
    alignas(16) unsigned char _buffer[64 * 1024];
    json::stream_parser _parser;
};

// Reads an integer that the parser may have stored as signed or unsigned. A missing key, a string
// or a number such as 7.0 gives nullopt, so callers can treat all of these as not present.
std::optional<std::int64_t> integerAt(const json::object& object, std::string_view key) {
    const auto* v = object.if_contains(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_int64()) {
        return v->as_int64();
    }
    if (v->is_uint64()) {
        return static_cast<std::int64_t>(v->as_uint64());
    }
    return std::nullopt;
}

// ---- statistics ----

struct Samples {
    std::vector<std::int64_t> values; // nanoseconds

    void add(std::int64_t v) { values.push_back(v); }
    void merge(const Samples& other) {
        values.insert(values.end(), other.values.begin(), other.values.end());
    }
};

// ---- the run ----

struct Shared {
    std::atomic<bool> sending{false};
    std::atomic<std::int64_t> windowStartNs{0};
    std::atomic<std::int64_t> windowEndNs{0};
    std::atomic<long> acknowledged{0};    // within the window
    std::atomic<long> acknowledgedAll{0}; // including the drain after it
    // Commits without a reply over all senders; run() waits for it to fall to zero before it works
    // out the expected deliveries.
    std::atomic<long> outstanding{0};
    std::atomic<long> failures{0};
    std::atomic<long> delivered{0};
    std::atomic<long> serverCloses{0};
    std::atomic<int> ready{0};
    std::atomic<int> broken{0};
    // Texts for the report, written by the network threads.
    void note(std::string& slot, std::string text) {
        std::lock_guard lock(notesMutex);
        slot = std::move(text);
    }
    std::string read(const std::string& slot) {
        std::lock_guard lock(notesMutex);
        return slot;
    }
    std::mutex notesMutex;
    std::string lastFailure;
    std::string lastClose;
};

std::string randomId(std::mt19937_64& generator) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id(20, 'A');
    for (auto& c : id) {
        c = alphabet[generator() % (sizeof alphabet - 1)];
    }
    return id;
}

class Sender {
public:
    Sender(net::io_context& ioc, Shared& shared, const Settings& settings, lunvik::test::Account account,
           int index)
        : _ioc(ioc), _shared(shared), _settings(settings), _account(std::move(account)), _timer(ioc),
          _generator(static_cast<std::uint64_t>(index) * 7919u + static_cast<std::uint64_t>(nowNs())),
          _index(index) {
        // Sender 3 gets a prefix such as lg3-123456789-, and sendOne appends the frame id:
        // lg3-123456789-17. The index keeps senders apart within a run, and the time helps to keep
        // runs apart.
        _batchPrefix = "lg" + std::to_string(index) + "-" + std::to_string(nowNs() % 1'000'000'000) + "-";
        // Serialised once, with quotes and escapes, because sendOne pastes this and _userJson into
        // its frames as raw text.
        _uidJson = json::serialize(json::value(_account.uid));
        const auto* name = _account.user.if_contains("displayName");
        _userJson = json::serialize(name != nullptr && name->is_string() ? *name : _account.user.at("email"));
    }

    void open(const tcp::endpoint& endpoint, const std::string& hostHeader) {
        _conn = std::make_shared<Connection>(_ioc);
        // The callbacks hold a plain this pointer, so the Sender has to outlive them; run() stops
        // and joins the sender thread before its senders are destroyed.
        _conn->onFrame = [this](std::string_view frame) { onFrame(frame); };
        _conn->onClose = [this](int code, const std::string& reason) {
            ++_shared.serverCloses;
            _shared.note(_shared.lastClose, "sender closed with " + std::to_string(code) + " " + reason);
        };
        _conn->open(endpoint, hostHeader, [this](bool ok) {
            if (!ok) {
                ++_shared.broken;
                return;
            }
            // Remembered so that onReply can tell this reply from those of commits; with ids
            // starting at 1 the resume takes 1 and commits use 2 onward.
            _resumeId = _nextId++;
            _conn->send(json::serialize(
                json::object{{"id", _resumeId}, {"op", "resume"}, {"token", _account.token}}));
        });
    }

    // On the sender thread, once the window opens.
    void start() {
        // Paced mode: each sender gets an equal share of the total rate. With 4 senders and 1000
        // messages a second the interval is 4,000,000 ns, and sender 3 begins about 3 ms after
        // sender 0.
        if (_settings.rate > 0) {
            _interval = std::chrono::nanoseconds(
                static_cast<std::int64_t>(1e9 * static_cast<double>(_settings.senders) / _settings.rate));
            // Spread the senders over one interval rather than all sending at once.
            _next = Clock::now() + _interval * _index / _settings.senders;
            tick();
        } else {
            // Unpaced mode: fills the pipeline up to outstanding here; after that onReply sends
            // one commit for each reply, which keeps the number in flight level.
            while (_inFlight < _settings.outstanding && _shared.sending) {
                sendOne();
            }
        }
    }

    void close() {
        _timer.cancel();
        if (_conn) {
            _conn->close();
        }
    }

    Samples commitLatency;
    long skipped = 0; // paced sends dropped because `outstanding` commits were in flight

private:
    // Sends what is due and then waits for the next slot. _next moves by whole intervals and not
    // from now, so a late wake-up does not lower the rate: with a 4 ms interval, waking 9 ms late
    // serves the slots at 0, 4 and 8 and waits for 12.
    void tick() {
        if (!_shared.sending) {
            return;
        }
        const auto now = Clock::now();
        while (_next <= now) {
            if (_inFlight < _settings.outstanding) {
                sendOne();
            } else {
                // The slot is given up, not postponed: _next still advances, so a slow server
                // shows up in this count and not as a later burst.
                ++skipped;
            }
            _next += _interval;
        }
        _timer.expires_at(_next);
        _timer.async_wait([this](beast::error_code ec) {
            if (!ec) {
                tick();
            }
        });
    }

    // Builds the commit as text rather than as a JSON tree, which saves allocations for each
    // message. The inserted parts therefore have to be valid JSON already: the batch prefix holds
    // only letters, digits and hyphens, and the user parts were serialised beforehand.
    void sendOne() {
        const std::int64_t id = _nextId++;
        // Used for both _sentAt and the message text, so commit and delivery latency count from
        // the same moment; time spent waiting in the connection's queue is included.
        const std::int64_t sentNs = nowNs();
        std::string frame;
        frame.reserve(512);
        frame += R"({"id":)";
        frame += std::to_string(id);
        frame += R"(,"op":"commit","batch":")";
        frame += _batchPrefix;
        frame += std::to_string(id);
        frame += R"(","writes":[{"set":")";
        frame += kRoom;
        frame += '/';
        frame += _settings.orderedIds ? _orderedIds.next(sentNs) : randomId(_generator);
        // Listeners::onEvent reads this t= mark back, so the two have to change together.
        frame += R"(","merge":false,"fields":{"text":"t=)";
        frame += std::to_string(sentNs);
        frame += R"(","imageUrl":null,"fileUrl":null,"fileName":null,"uid":)";
        frame += _uidJson;
        frame += R"(,"user":)";
        frame += _userJson;
        frame += R"(,"photoURL":null,"timestamp":{"$serverTimestamp":true},"seenBy":[)";
        frame += _uidJson;
        frame += "]}}]}";
        _sentAt.emplace(id, sentNs);
        // _inFlight limits this sender and the shared counter drives the drain in run(); both go
        // up here and down in onReply, in step with the entries of _sentAt.
        ++_inFlight;
        ++_shared.outstanding;
        _conn->send(std::move(frame));
    }

    void onFrame(std::string_view text) {
        _parser.parse(text, [this](const json::object& frame) { onReply(frame); });
    }

    void onReply(const json::object& frame) {
        const auto id = integerAt(frame, "id");
        if (!id) {
            return;
        }
        if (*id == _resumeId) {
            if (frame.contains("result")) {
                ++_shared.ready;
            } else {
                ++_shared.broken;
                _shared.note(_shared.lastFailure, json::serialize(frame));
            }
            return;
        }
        const auto it = _sentAt.find(*id);
        // An id that is unknown or already answered is ignored, so a repeated reply cannot push
        // the counters below zero.
        if (it == _sentAt.end()) {
            return;
        }
        const std::int64_t now = nowNs();
        const std::int64_t sent = it->second;
        _sentAt.erase(it);
        --_inFlight;
        --_shared.outstanding;
        if (frame.contains("result")) {
            // Latency samples include replies that arrive during the drain; only the acknowledged
            // count stops at the end of the window, since the adds per second are computed from
            // it.
            commitLatency.add(now - sent);
            ++_shared.acknowledgedAll;
            if (now <= _shared.windowEndNs) {
                ++_shared.acknowledged;
            }
        } else {
            ++_shared.failures;
            _shared.note(_shared.lastFailure, json::serialize(frame));
        }
        // Refused commits are replaced too, so failures do not shrink the pipeline. In paced mode
        // tick alone decides when to send.
        if (_settings.rate <= 0 && _shared.sending) {
            sendOne();
        }
    }

    net::io_context& _ioc;
    Shared& _shared;
    const Settings& _settings;
    lunvik::test::Account _account;
    net::steady_timer _timer;
    std::mt19937_64 _generator;
    int _index;
    // Initialised from _index, which therefore has to be declared above it.
    lunvik::bench::OrderedIds _orderedIds{_index};
    std::shared_ptr<Connection> _conn;
    FrameParser _parser;
    std::string _batchPrefix;
    std::string _uidJson;
    std::string _userJson;
    std::int64_t _nextId = 1;
    std::int64_t _resumeId = -1;
    int _inFlight = 0;
    std::unordered_map<std::int64_t, std::int64_t> _sentAt;
    std::chrono::nanoseconds _interval{0};
    Clock::time_point _next;
};

// All listener connections of one thread, with their shared statistics.
class Listeners {
public:
    Listeners(net::io_context& ioc, Shared& shared, const Settings& settings)
        : _ioc(ioc), _shared(shared), _settings(settings) {}

    // Listeners [first, first + count) of the run, each signed in as one of `accounts` in turn.
    void open(int first, int count, const std::vector<lunvik::test::Account>& accounts,
              const tcp::endpoint& endpoint, const std::string& hostHeader) {
        for (int i = first; i < first + count; ++i) {
            auto conn = std::make_shared<Connection>(_ioc);
            // accounts must not be empty when count is above zero. With 3 accounts, listeners 0 to
            // 6 sign in as accounts 0, 1, 2, 0, 1, 2, 0.
            const auto& account = accounts[static_cast<std::size_t>(i) % accounts.size()];
            conn->onFrame = [this](std::string_view frame) { onFrame(frame); };
            conn->onClose = [this](int code, const std::string& reason) {
                ++_shared.serverCloses;
                _shared.note(_shared.lastClose,
                             "listener closed with " + std::to_string(code) + " " + reason);
            };
            conn->open(endpoint, hostHeader, [this, conn, token = account.token](bool ok) {
                if (!ok) {
                    ++_shared.broken;
                    return;
                }
                // The listen below goes out without waiting for the reply to this resume. Ids are
                // per connection, so every listener can use 1 and 2; onEvent looks at id 2 for a
                // refusal.
                conn->send(json::serialize(json::object{{"id", 1}, {"op", "resume"}, {"token", token}}));
                json::object query{{"collection", kRoom}, {"orderBy", json::array{"timestamp", "desc"}}};
                if (_settings.listenLimit > 0) {
                    query["limit"] = _settings.listenLimit;
                }
                conn->send(json::serialize(
                    json::object{{"id", 2}, {"op", "listen"}, {"target", 1}, {"query", query}}));
            });
            _connections.push_back(std::move(conn));
        }
    }

    void close() {
        for (auto& conn : _connections) {
            conn->close();
        }
    }

    Samples deliveryLatency;
    std::atomic<std::size_t> changeFrameBytes{0}; // of the first change frame with one change

private:
    void onFrame(std::string_view text) {
        const std::int64_t now = nowNs();
        // Past the first change frame (whose size is measured), changes are read by a scan for the
        // senders' stamps: parsing each frame whole cost the listener threads most of a core each
        // at two million deliveries a second, and made the load generator the limit.
        if (changeFrameBytes != 0 && text.starts_with(R"({"event":"changes",)")) {
            scanChanges(text, now);
            return;
        }
        _parser.parse(
            text, [this, now, size = text.size()](const json::object& frame) { onEvent(frame, now, size); });
    }

    // Each added message's text is "t=" and the time it was sent; nothing else in a change frame
    // holds that string, as the senders write no other text.
    void scanChanges(std::string_view text, std::int64_t now) {
        constexpr std::string_view kStamp = R"("text":"t=)";
        const std::int64_t start = _shared.windowStartNs;
        long delivered = 0;
        for (std::size_t at = text.find(kStamp); at != std::string_view::npos; at = text.find(kStamp, at)) {
            at += kStamp.size();
            std::int64_t sent = 0;
            const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), sent);
            if (ec != std::errc{} || end == text.data() + text.size() || *end != '"' || sent < start) {
                continue;
            }
            deliveryLatency.add(now - sent);
            ++delivered;
        }
        if (delivered > 0) {
            _shared.delivered.fetch_add(delivered, std::memory_order_relaxed);
        }
    }

    void onEvent(const json::object& frame, std::int64_t now, std::size_t size) {
        const auto* event = frame.if_contains("event");
        if (event == nullptr) {
            if (integerAt(frame, "id") == 2 && !frame.contains("result")) {
                ++_shared.broken;
            }
            return;
        }
        if (*event == "snapshot") {
            ++_shared.ready;
            return;
        }
        if (*event != "changes") {
            return;
        }
        if (changeFrameBytes == 0 && frame.at("changes").as_array().size() == 1) {
            changeFrameBytes = size;
        }
        const std::int64_t start = _shared.windowStartNs;
        long delivered = 0;
        for (const auto& item : frame.at("changes").as_array()) {
            const auto& change = item.as_object();
            if (change.at("type") != "added") {
                continue;
            }
            const auto* textValue = change.at("doc").at("data").as_object().if_contains("text");
            if (textValue == nullptr || !textValue->is_string()) {
                continue;
            }
            const auto& s = textValue->as_string();
            if (s.size() < 3 || s[0] != 't' || s[1] != '=') {
                continue;
            }
            std::int64_t sent = 0;
            if (std::from_chars(s.data() + 2, s.data() + s.size(), sent).ec != std::errc{} || sent < start) {
                continue;
            }
            deliveryLatency.add(now - sent);
            ++delivered;
        }
        // Once a frame: at millions a second, one shared counter per delivery made the listener
        // threads wait for each other.
        if (delivered > 0) {
            _shared.delivered.fetch_add(delivered, std::memory_order_relaxed);
        }
    }

    net::io_context& _ioc;
    Shared& _shared;
    const Settings& _settings;
    std::vector<std::shared_ptr<Connection>> _connections;
    FrameParser _parser;
};

// CPU time of one thread of this process, in seconds.
double threadCpuSeconds(clockid_t clock) {
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) {
        return 0;
    }
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

clockid_t cpuClockOf(std::thread& thread) {
    clockid_t clock{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) {
        return CLOCK_THREAD_CPUTIME_ID; // this thread's: a figure of the wrong thread, never a crash
    }
    return clock;
}

// User and system time of this process, all threads.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds even with a timeout of zero. It runs on the caller's thread while the network threads
// keep working.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool splitUrl(const std::string& url, std::string& host, std::uint16_t& port) {
    std::string text = url;
    if (auto scheme = text.find("://"); scheme != std::string::npos) {
        text = text.substr(scheme + 3);
    }
    if (auto slash = text.find('/'); slash != std::string::npos) {
        text = text.substr(0, slash);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    int value = 0;
    const auto digits = text.substr(colon + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{} ||
        value <= 0 || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

LoadFigures setUpFailed() {
    LoadFigures f;
    f.status = 2;
    return f;
}

LoadFigures run(const Settings& settings) {
    if (!settings.quiet) {
        std::printf("== %s: %d sender(s), %d listener(s) on %d account(s), %s, listen limit %s, %d s\n",
                    settings.name.c_str(), settings.senders, settings.listeners,
                    settings.listeners > 0 ? std::min(settings.listeners, settings.listenerAccounts) : 0,
                    settings.rate > 0
                        ? (std::to_string(static_cast<long>(settings.rate)) + " msg/s in total, at most " +
                           std::to_string(settings.outstanding) + " in flight per sender")
                              .c_str()
                        : (std::to_string(settings.outstanding) + " commits in flight per sender").c_str(),
                    settings.listenLimit > 0 ? std::to_string(settings.listenLimit).c_str() : "none",
                    settings.seconds);
        std::fflush(stdout);
    }

    std::unique_ptr<lunvik::test::ServerProcess> server;
    std::vector<std::string> urls = settings.senderUrls;
    if (urls.empty() && settings.url) {
        urls.push_back(*settings.url);
    }
    if (!urls.empty()) {
        urls.push_back(settings.listenerUrl.value_or(urls.front()));
    } else {
        lunvik::test::ServerOptions options;
        options.logLevel = "warn";
        // A few senders stand for many people here: the per-account write rates would measure
        // themselves instead of the server.
        options.extraArgs = {"--account-commits-per-second", "0", "--account-bytes-per-second", "0"};
        options.extraArgs.insert(options.extraArgs.end(), settings.serverArgs.begin(),
                                 settings.serverArgs.end());
        server = std::make_unique<lunvik::test::ServerProcess>(options);
        if (!settings.serverCpus.empty() &&
            !lunvik::bench::pinProcessTree(server->pid(), settings.serverCpus)) {
            std::fprintf(stderr, "cannot keep the server on CPUs %s\n",
                         lunvik::bench::cpuList(settings.serverCpus).c_str());
            return setUpFailed();
        }
        urls = {server->address(), server->address()};
        if (!settings.quiet) {
            std::printf("   server %s (pid %d), data in %s\n", server->address().c_str(),
                        static_cast<int>(server->pid()), server->dataDir().c_str());
        }
    }

    // The senders' endpoints, then the listeners' as the last one.
    struct Target {
        std::string host;
        std::uint16_t port = 0;
        tcp::endpoint endpoint;
        std::string hostHeader;
    };
    std::vector<Target> targets;
    net::io_context resolverContext;
    tcp::resolver resolver(resolverContext);
    for (const std::string& url : urls) {
        Target t;
        if (!splitUrl(url, t.host, t.port)) {
            std::fprintf(stderr, "--url wants HOST:PORT, got %s\n", url.c_str());
            return setUpFailed();
        }
        beast::error_code resolveError;
        const auto results = resolver.resolve(t.host, std::to_string(t.port), resolveError);
        if (resolveError || results.empty()) {
            std::fprintf(stderr, "cannot resolve %s: %s\n", t.host.c_str(), resolveError.message().c_str());
            return setUpFailed();
        }
        t.endpoint = *results.begin();
        if (!t.endpoint.address().is_loopback()) {
            std::fprintf(stderr, "refusing %s: the load generator only talks to loopback addresses\n",
                         t.host.c_str());
            return setUpFailed();
        }
        t.hostHeader = t.host + ":" + std::to_string(t.port);
        targets.push_back(std::move(t));
    }
    const Target listenerTarget = targets.back();
    targets.pop_back();
    const std::string& host = targets.front().host;
    const std::uint16_t port = targets.front().port;

    // Accounts, signed up one by one on a plain connection (each sign-up hashes a password).
    std::vector<lunvik::test::Account> senderAccounts;
    std::vector<lunvik::test::Account> listenerAccounts;
    {
        lunvik::test::WsClient client;
        client.connect(host, port);
        for (int i = 0; i < settings.senders; ++i) {
            senderAccounts.push_back(
                client.signUp(lunvik::test::uniqueEmail("loadgen-sender"), "loadgen-password"));
        }
        for (int i = 0; i < std::min(settings.listeners, settings.listenerAccounts); ++i) {
            listenerAccounts.push_back(
                client.signUp(lunvik::test::uniqueEmail("loadgen-listener"), "loadgen-password"));
        }
        client.close();
    }

    Shared shared;
    net::io_context senderContext;
    auto senderWork = net::make_work_guard(senderContext);
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < settings.senders; ++i) {
        senders.push_back(std::make_unique<Sender>(senderContext, shared, settings,
                                                   senderAccounts[static_cast<std::size_t>(i)], i));
    }
    // One thread parsed about 150,000 change frames a second at most and then measured itself:
    // the listeners are spread over a few.
    struct ListenerThread {
        net::io_context context;
        net::executor_work_guard<net::io_context::executor_type> work{context.get_executor()};
        std::unique_ptr<Listeners> listeners;
        std::thread thread;
        clockid_t clock{};
        double cpuAtStart = 0;
    };
    const int listenerThreads =
        settings.listenerThreads > 0 ? settings.listenerThreads : std::clamp(settings.listeners / 25, 1, 8);
    std::vector<std::unique_ptr<ListenerThread>> listening;
    for (int t = 0; t < listenerThreads; ++t) {
        auto& l = *listening.emplace_back(std::make_unique<ListenerThread>());
        l.listeners = std::make_unique<Listeners>(l.context, shared, settings);
    }

    std::thread senderThread([&] { senderContext.run(); });
    const clockid_t senderClock = cpuClockOf(senderThread);
    for (auto& l : listening) {
        l->thread = std::thread([&context = l->context] { context.run(); });
        l->clock = cpuClockOf(l->thread);
    }

    for (int t = 0; t < listenerThreads; ++t) {
        const int first = settings.listeners * t / listenerThreads;
        const int count = settings.listeners * (t + 1) / listenerThreads - first;
        Listeners& listeners = *listening[static_cast<std::size_t>(t)]->listeners;
        net::post(listening[static_cast<std::size_t>(t)]->context, [&, first, count] {
            if (count > 0) {
                listeners.open(first, count, listenerAccounts, listenerTarget.endpoint, listenerTarget.hostHeader);
            }
        });
    }
    net::post(senderContext, [&] {
        for (std::size_t i = 0; i < senders.size(); ++i) {
            const Target& t = targets[i % targets.size()];
            senders[i]->open(t.endpoint, t.hostHeader);
        }
    });
    const int expectedReady = settings.senders + settings.listeners;
    const bool allReady = waitFor([&] { return shared.ready >= expectedReady || shared.broken > 0; }, 60s);
    LoadFigures figures;
    auto serverCpu = [&] {
        if (settings.serverCpu) {
            return settings.serverCpu();
        }
        return server ? lunvik::bench::processCpuSeconds(server->pid()) : 0.0;
    };
    auto backingCpu = [&] { return settings.backingCpu ? settings.backingCpu() : 0.0; };
    const bool cpuMeasured = server != nullptr || settings.serverCpu != nullptr;
    if (!allReady || shared.broken > 0) {
        std::fprintf(stderr, "   set-up failed: %d of %d connections ready, %d broken %s\n",
                     shared.ready.load(), expectedReady, shared.broken.load(),
                     shared.read(shared.lastFailure).c_str());
        figures.status = 1;
    } else {
        const double cpuBefore = processCpuSeconds();
        const double senderCpuBefore = threadCpuSeconds(senderClock);
        for (auto& l : listening) {
            l->cpuAtStart = threadCpuSeconds(l->clock);
        }
        const double serverCpuBefore = serverCpu();
        const double backingCpuBefore = backingCpu();
        const std::int64_t start = nowNs();
        shared.windowStartNs = start;
        shared.windowEndNs = start + static_cast<std::int64_t>(settings.seconds) * 1'000'000'000;
        shared.sending = true;
        net::post(senderContext, [&] {
            for (auto& sender : senders) {
                sender->start();
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(settings.seconds));
        shared.sending = false;
        const std::int64_t end = nowNs();
        const double cpuUsed = processCpuSeconds() - cpuBefore;
        const double windowSeconds = static_cast<double>(end - start) / 1e9;
        figures.senderThread = (threadCpuSeconds(senderClock) - senderCpuBefore) / windowSeconds;
        figures.listenerThreads = listenerThreads;
        for (auto& l : listening) {
            figures.busiestListenerThread = std::max(
                figures.busiestListenerThread, (threadCpuSeconds(l->clock) - l->cpuAtStart) / windowSeconds);
        }
        const double serverCpuWindow = serverCpu() - serverCpuBefore;
        figures.backingCpuWindow = backingCpu() - backingCpuBefore;

        // Let what is in flight arrive, within bounds.
        (void)waitFor([&] { return shared.outstanding <= 0; }, 10s);
        const long expectedDeliveries = shared.acknowledgedAll * settings.listeners;
        (void)waitFor([&] { return shared.delivered >= expectedDeliveries; }, 10s);
        const double serverCpuDrained = serverCpu() - serverCpuBefore;
        figures.backingCpuDrained = backingCpu() - backingCpuBefore;

        const double window = static_cast<double>(end - start) / 1e9;
        Samples commits;
        for (auto& sender : senders) {
            commits.merge(sender->commitLatency);
            figures.skippedSends += sender->skipped;
        }
        auto& durable = figures.durable;
        durable.system = "lunvik";
        durable.durability = "acknowledged after the fdatasync of the log that holds its group";
        durable.acknowledged = shared.acknowledged;
        durable.seconds = window;
        durable.addsPerSecond = static_cast<double>(shared.acknowledged) / window;
        durable.commit = lunvik::bench::summarize(commits.values);
        durable.serverCpuSeconds = serverCpuWindow;
        auto& fanout = figures.fanout;
        fanout.system = "lunvik";
        fanout.durability = "delivered after the fdatasync that makes its commit durable";
        fanout.sent = shared.acknowledgedAll;
        fanout.delivered = shared.delivered;
        fanout.expected = expectedDeliveries;
        fanout.seconds = window;
        Samples deliveries;
        for (auto& l : listening) {
            deliveries.merge(l->listeners->deliveryLatency);
            if (figures.changeFrameBytes == 0) {
                figures.changeFrameBytes = l->listeners->changeFrameBytes;
            }
        }
        fanout.delivery = lunvik::bench::summarize(deliveries.values);
        fanout.serverCpuSeconds = serverCpuDrained;

        if (!settings.quiet) {
            const lunvik::bench::Latency& c = durable.commit;
            std::printf("   acknowledged durable adds: %ld in %.1f s = %.0f/s%s\n", durable.acknowledged,
                        window, durable.addsPerSecond,
                        shared.failures > 0
                            ? (" (" + std::to_string(shared.failures.load()) + " refused)").c_str()
                            : "");
            std::printf("   commit latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n", c.p50Ms,
                        c.p99Ms, c.maxMs, c.samples);
            if (settings.rate > 0) {
                std::printf("   paced sends skipped while %d commits were in flight: %ld\n",
                            settings.outstanding, figures.skippedSends);
            }
            if (settings.listeners > 0) {
                const lunvik::bench::Latency& d = fanout.delivery;
                std::printf(
                    "   send-to-listener latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n",
                    d.p50Ms, d.p99Ms, d.maxMs, d.samples);
                std::printf("   deliveries: %ld of %ld expected; a change frame of one message: %zu bytes\n",
                            fanout.delivered, fanout.expected, figures.changeFrameBytes);
            }
            if (cpuMeasured) {
                std::printf(
                    "   server CPU: %.1f s in the window (%.0f%% of one core), %.1f us per durable add",
                    serverCpuWindow, 100.0 * serverCpuWindow / window, durable.serverCpuMicrosPerAdd());
                if (settings.listeners > 0) {
                    std::printf(", %.2f us per delivery (window and drain)",
                                fanout.serverCpuMicrosPerDelivery());
                }
                std::printf("\n");
            }
            std::printf("   load generator CPU: %.1f s in the window (%.0f%% of one core); its sender thread "
                        "%.0f%% of a core, the busiest of its %d listener threads %.0f%%\n",
                        cpuUsed, 100.0 * cpuUsed / window, 100.0 * figures.senderThread, listenerThreads,
                        100.0 * figures.busiestListenerThread);
            if (shared.serverCloses > 0) {
                std::printf("   connections closed by the server: %ld (last: %s)\n",
                            shared.serverCloses.load(), shared.read(shared.lastClose).c_str());
            }
            if (shared.failures > 0) {
                std::printf("   last refusal: %s\n", shared.read(shared.lastFailure).c_str());
            }
        }
    }

    net::post(senderContext, [&] {
        for (auto& sender : senders) {
            sender->close();
        }
    });
    for (auto& l : listening) {
        net::post(l->context, [&listeners = *l->listeners] { listeners.close(); });
        l->work.reset();
    }
    senderWork.reset();
    // Whatever is still pending is given a moment, then dropped.
    std::this_thread::sleep_for(200ms);
    senderContext.stop();
    senderThread.join();
    for (auto& l : listening) {
        l->context.stop();
        l->thread.join();
    }
    if (server) {
        const int code = server->stop();
        if (code != 0) {
            std::fprintf(stderr, "   the server exited with code %d\n", code);
        }
    }
    std::fflush(stdout);
    return figures;
}

} // namespace

namespace lunvik::bench {

// Fields a preset does not set keep the defaults of LoadSettings. fanout asks for 1000 messages a
// second to 200 listeners, or 200,000 deliveries a second; throughput allows 8 times 32, or 256,
// commits in flight. Any other name throws std::invalid_argument.
LoadSettings loadPreset(const std::string& name) {
    LoadSettings s;
    s.name = name;
    if (name == "throughput") {
        s.senders = 8;
        s.listeners = 0;
        s.outstanding = 32;
    } else if (name == "fanout") {
        s.senders = 4;
        s.listeners = 200;
        s.rate = 1000;
        s.outstanding = 64;
    } else {
        throw std::invalid_argument("unknown preset " + name + " (throughput or fanout)");
    }
    return s;
}

LoadFigures runLoad(const LoadSettings& settings) {
    return run(settings);
}

} // namespace lunvik::bench
