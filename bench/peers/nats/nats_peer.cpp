/*
 * Runs one fan-out benchmark against a NATS server started for the run and measures how long
 * messages take from publish to arrival. The calling thread publishes stamped payloads at a fixed
 * total rate. They come back either through the library's delivery pool to onDelivery or through
 * EpollLoop's thread to takeQueued, and both paths end in record, which turns stamp and arrival
 * time into a sample. Callbacks report through one Shared object, which must outlive the clients.
 * After the window a bounded drain waits for stragglers, then collecting is cleared and the
 * listeners' samples are merged and summarised.
 */
#include "nats_peer.h"

#include "support/nats_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nats/nats.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lunvik::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSubject = "lunvik.fanout.room";
constexpr const char* kStream = "LUNVIK_FANOUT";
constexpr const char* kDeliverPrefix = "lunvik.deliver.";
// Limits the wait after the window. If a message is lost, the expected count is never reached, so
// without a bound the drain would not end.
constexpr auto kDrainBound = 5s;

// Send stamps, arrival times and the window start come from this same steady clock in one process,
// so they can be subtracted and compared directly.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The library keeps its last error per thread, so call this on the thread that got the failing
// status and before another library call replaces the detail.
std::string lastNatsError(natsStatus s) {
    std::string text = natsStatus_GetText(s);
    natsStatus ignored;
    if (const char* detail = nats_GetLastError(&ignored); detail != nullptr && *detail != '\0') {
        text += " (";
        text += detail;
        text += ")";
    }
    return text;
}

// Turns a failed status into an exception, so that setup can be written straight through and
// unwinding releases what Clients already owns.
void check(natsStatus s, const std::string& what) {
    if (s != NATS_OK) {
        throw std::runtime_error(what + ": " + lastNatsError(s));
    }
}

// libnats' external event loop contract on plain epoll, so that hundreds of connections share one
// reading thread instead of one each. epoll_ctl may be called from any thread, and libnats calls
// these with the connection's lock held, which serialises them per connection.
class EpollLoop {
public:
    EpollLoop() {
        _epoll = ::epoll_create1(EPOLL_CLOEXEC);
        _wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (_epoll < 0 || _wake < 0) {
            // The destructor does not run when a constructor throws, so a descriptor that did open
            // has to be closed here.
            closeFds();
            throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // A null pointer marks the wake descriptor. Socket registrations carry a Watch pointer
        // instead, which is how run() tells the two apart.
        ev.data.ptr = nullptr;
        ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &ev);
        // Started last, because run() uses both descriptors as soon as it begins.
        _thread = std::thread([this] { run(); });
    }
    ~EpollLoop() {
        // The thread must be joined before the descriptors it waits on and reads from are closed.
        stop();
        closeFds();
    }
    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    // Connections must be closed before, and destroyed only after, this.
    void stop() {
        // Makes a second call a no-op: Clients stops the loop explicitly during teardown, and the
        // destructor then calls stop() again.
        if (!_thread.joinable()) {
            return;
        }
        // The flag is set before the wake-up is written. run() waits without a timeout, so the
        // write is what makes it return and look at the flag.
        _stop = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(_wake, &one, sizeof one);
        _thread.join();
    }

    void use(natsOptions* options) {
        // Has to happen before a connection is made with these options, since attach is what
        // creates the Watch that afterRead later searches for.
        check(natsOptions_SetEventLoop(options, this, &attach, &readInterest, &writeInterest, &detach),
              "natsOptions_SetEventLoop");
    }

    // On this thread only. libnats frees messages on its collector thread and wakes it whenever its
    // list was empty; freeing a whole poll's worth at once wakes it once instead of per message.
    void retire(natsMsg* msg) { _retired.push_back(msg); }

    // Runs `fn(context)` on this thread after each read from `nc`'s socket.
    void afterRead(natsConnection* nc, void (*fn)(void*), void* context) {
        // Guards the vector against attach appending to it. The loop thread does not need this
        // lock, as it reaches a Watch through the pointer stored in the epoll event.
        std::lock_guard lock(_mutex);
        for (auto& w : _watches) {
            if (w->nc == nc) {
                w->afterRead = fn;
                // Stored last and with release order: when run() loads a non-null context with
                // acquire, it is certain to see the function pointer written just before.
                w->context.store(context, std::memory_order_release);
                return;
            }
        }
        throw std::logic_error("afterRead: connection not attached to this loop");
    }

private:
    // Each Watch is allocated on its own and kept until the loop is destroyed. Both epoll and
    // libnats hold its raw address, which must survive growth of the vector and events that arrive
    // after detach.
    struct Watch {
        EpollLoop* loop = nullptr;
        natsConnection* nc = nullptr;
        int fd = -1;
        // The interest mask currently registered with epoll. Zero means the descriptor is not in
        // the epoll set, and update() relies on that to choose between add, modify and delete.
        std::uint32_t events = 0;
        void (*afterRead)(void*) = nullptr; // written before `context`
        // Null until afterRead() has been called, and run() then skips the hook.
        std::atomic<void*> context{nullptr};
    };

    // The first call for a connection arrives with null user data and creates the Watch. A later
    // call with the same user data reuses it for a new socket, after the old descriptor has been
    // removed from epoll.
    static natsStatus attach(void** userData, void* loop, natsConnection* nc, natsSock socket) {
        auto* self = static_cast<EpollLoop*>(loop);
        auto* w = static_cast<Watch*>(*userData);
        if (w == nullptr) {
            std::lock_guard lock(self->_mutex);
            self->_watches.push_back(std::make_unique<Watch>());
            w = self->_watches.back().get();
            w->loop = self;
            w->nc = nc;
        } else if (w->events != 0) {
            ::epoll_ctl(self->_epoll, EPOLL_CTL_DEL, w->fd, nullptr);
        }
        w->fd = socket;
        // Reset so that update() registers the new socket with an add. A leftover mask would make
        // it skip the call or try to modify a descriptor epoll does not know.
        w->events = 0;
        *userData = w;
        return update(w, EPOLLIN, true);
    }

    static natsStatus readInterest(void* userData, bool add) {
        return update(static_cast<Watch*>(userData), EPOLLIN, add);
    }
    static natsStatus writeInterest(void* userData, bool add) {
        return update(static_cast<Watch*>(userData), EPOLLOUT, add);
    }

    // Only the epoll registration goes away. The Watch itself stays in the vector, because an
    // event already fetched by run() may still point to it.
    static natsStatus detach(void* userData) {
        auto* w = static_cast<Watch*>(userData);
        if (w->events != 0) {
            ::epoll_ctl(w->loop->_epoll, EPOLL_CTL_DEL, w->fd, nullptr);
            w->events = 0;
        }
        return NATS_OK;
    }

    // Works out the new mask and picks the matching epoll operation. From 0, adding EPOLLIN is an
    // add; adding EPOLLOUT on top is a modify to both bits; removing one is another modify;
    // removing the last gives 0 and a delete.
    static natsStatus update(Watch* w, std::uint32_t bit, bool add) {
        const std::uint32_t events = add ? (w->events | bit) : (w->events & ~bit);
        // Repeating an interest that is already set, or removing one that is not, costs no system
        // call.
        if (events == w->events) {
            return NATS_OK;
        }
        int rc = 0;
        if (events == 0) {
            rc = ::epoll_ctl(w->loop->_epoll, EPOLL_CTL_DEL, w->fd, nullptr);
        } else {
            epoll_event ev{};
            ev.events = events;
            ev.data.ptr = w;
            rc = ::epoll_ctl(w->loop->_epoll, w->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, w->fd, &ev);
        }
        w->events = events;
        // Removing interest in a socket libnats is about to close cannot usefully fail.
        return rc == 0 || events == 0 ? NATS_OK : NATS_ERR;
    }

    // Registrations are level-triggered, so input left unread in a socket is reported again by the
    // next wait. One pass handles up to 512 events, and further ready descriptors wait for the
    // next pass.
    void run() {
        epoll_event events[512];
        while (!_stop) {
            const int n = ::epoll_wait(_epoll, events, 512, -1);
            if (n < 0) {
                // A signal can interrupt the wait without anything being wrong; other errors end
                // the loop.
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            for (int i = 0; i < n; ++i) {
                auto* w = static_cast<Watch*>(events[i].data.ptr);
                if (w == nullptr) {
                    // Reading resets the eventfd counter. Left unread, the descriptor would stay
                    // ready and the wait would return at once each time.
                    std::uint64_t drained = 0;
                    [[maybe_unused]] const auto r = ::read(_wake, &drained, sizeof drained);
                    continue;
                }
                // A closed connection's late event is harmless: libnats checks its state under its lock,
                // and the connection object lives until this thread has stopped.
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                    // This read puts incoming messages on the subscription's queue, and the hook
                    // below then takes them on the same thread.
                    natsConnection_ProcessReadEvent(w->nc);
                    if (void* context = w->context.load(std::memory_order_acquire); context != nullptr) {
                        w->afterRead(context);
                    }
                }
                if ((events[i].events & EPOLLOUT) != 0) {
                    natsConnection_ProcessWriteEvent(w->nc);
                }
            }
            // Frees what takeQueued set aside during this pass. Nothing reads these messages any
            // more, since record() keeps only the computed latency.
            for (natsMsg* msg : _retired) {
                natsMsg_Destroy(msg);
            }
            _retired.clear();
        }
    }

    // Descriptors are set back to -1 once closed, so a repeated call cannot close a number the
    // process has since reused.
    void closeFds() {
        if (_epoll >= 0) {
            ::close(_epoll);
            _epoll = -1;
        }
        if (_wake >= 0) {
            ::close(_wake);
            _wake = -1;
        }
    }

    int _epoll = -1;
    int _wake = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::mutex _mutex;
    std::vector<std::unique_ptr<Watch>> _watches;
    // Filled by takeQueued, which runs as a hook inside run(), and emptied by run() itself. Only
    // the loop thread touches it, so it needs no lock.
    std::vector<natsMsg*> _retired;
};

struct Shared {
    // Starts at the largest value so that no stamp qualifies until the window opens and the real
    // start time is stored.
    std::atomic<std::int64_t> windowStartNs{LLONG_MAX};
    std::atomic<bool> collecting{true}; // cleared before the samples are read
    std::atomic<long> delivered{0};
    std::atomic<long> acknowledged{0};
    std::atomic<long> refused{0};
    std::atomic<long> asyncErrors{0};
    // Guards lastAsyncError only; the counters are atomic and need no lock.
    std::mutex noteMutex;
    std::string lastAsyncError;
};

// Holds the handles of one receiving connection, which Clients closes and destroys. Callbacks
// receive its address as their closure. The js field stays null unless the library's own JetStream
// subscribe is used.
struct Listener {
    Shared* shared = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    natsSubscription* sub = nullptr;
    EpollLoop* loop = nullptr; // set when the loop takes this listener's messages
    // Uncontended: one thread (the loop, or a pool worker) takes all of a subscription's messages.
    std::mutex mutex;
    std::vector<std::int64_t> latencyNs;
};

struct Sender {
    Shared* shared = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    // Raised by the pacing thread before an asynchronous publish and lowered by onPublishAck. It
    // stays at zero in core mode, where publishes are not acknowledged.
    std::atomic<int> inFlight{0};
};

// Reads the number after "t=" and stops at the first non-digit, so "t=1234;xxx" yields 1234. Three
// characters are the least that can hold the prefix and one digit. The explicit end pointer means
// the data need not be null-terminated.
bool parseSentNs(const char* data, int length, std::int64_t& sent) {
    if (data == nullptr || length < 3 || data[0] != 't' || data[1] != '=') {
        return false;
    }
    return std::from_chars(data + 2, data + length, sent).ec == std::errc{};
}

// Common end of both delivery paths. Messages without a readable stamp, or stamped before the
// window began, leave no trace in the samples or the counter.
void record(Listener* listener, const natsMsg* msg, std::int64_t now) {
    std::int64_t sent = 0;
    if (parseSentNs(natsMsg_GetData(msg), natsMsg_GetDataLength(msg), sent) &&
        sent >= listener->shared->windowStartNs.load(std::memory_order_relaxed)) {
        std::lock_guard lock(listener->mutex);
        // Relaxed order is enough because of the mutex: a call that locks it after the collector
        // has done so sees the cleared flag, and a call that locked it earlier has already added
        // its sample.
        if (listener->shared->collecting.load(std::memory_order_relaxed)) {
            // Both values are nanoseconds: a stamp of 1,000,000 and an arrival at 1,250,000 give a
            // sample of 250,000.
            listener->latencyNs.push_back(now - sent);
            listener->shared->delivered.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// Called on a delivery pool thread when no event loop is used. The clock is read before the
// payload is parsed, and the handler owns the message, so it must destroy it.
void onDelivery(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    record(static_cast<Listener*>(closure), msg, nowNs());
    natsMsg_Destroy(msg);
}

// On the event loop's thread, right after it read from the listener's socket: take what that read
// queued. Asking for the count first avoids NextMsg's timeout path, which records an error each time.
void takeQueued(void* closure) {
    auto* listener = static_cast<Listener*>(closure);
    int msgs = 0;
    int bytes = 0;
    if (natsSubscription_GetPending(listener->sub, &msgs, &bytes) != NATS_OK) {
        return;
    }
    for (int i = 0; i < msgs; ++i) {
        natsMsg* msg = nullptr;
        const natsStatus s = natsSubscription_NextMsg(&msg, listener->sub, 0);
        // This status reports that the subscription overran its limits and brings no message with
        // it, so it is counted as an error and the loop moves on.
        if (s == NATS_SLOW_CONSUMER) {
            listener->shared->asyncErrors.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (s != NATS_OK) {
            break;
        }
        // The clock is read for each message rather than once per batch, so a later message's
        // latency includes the time spent handling those queued ahead of it.
        record(listener, msg, nowNs());
        listener->loop->retire(msg);
    }
}

// A null ack means the publish was rejected or got no valid answer. The handler owns the message
// in both cases.
void onPublishAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr*, void* closure) {
    auto* sender = static_cast<Sender*>(closure);
    if (ack != nullptr) {
        sender->shared->acknowledged.fetch_add(1, std::memory_order_relaxed);
    } else {
        sender->shared->refused.fetch_add(1, std::memory_order_relaxed);
    }
    // Lowered for refused publishes too. Otherwise each refusal would hold a place under the
    // in-flight limit for good and keep the drain waiting until its deadline.
    sender->inFlight.fetch_sub(1, std::memory_order_relaxed);
    natsMsg_Destroy(msg);
}

// The counter includes every call, while the text is overwritten, so only the latest error is
// kept.
void onAsyncError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
    auto* shared = static_cast<Shared*>(closure);
    shared->asyncErrors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(shared->noteMutex);
    shared->lastAsyncError = natsStatus_GetText(err);
}

// Busy time of the whole machine, all cores, in seconds.
double machineBusySeconds() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    // Counters in clock ticks since boot, so a caller needs the difference between two readings.
    // Idle and iowait are read only to reach the columns behind them and are left out of the sum.
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // The summary line for all cores is labelled exactly "cpu". If the file cannot be read the
    // label stays empty, and the result is 0.
    if (cpu != "cpu") {
        return 0;
    }
    // With 100 ticks per second, for example, 1,500 busy ticks come to 15 seconds. Several busy
    // cores can add more than one second per second of wall time.
    return static_cast<double>(user + nice + system + irq + softirq + steal) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Linux lists each thread of the process as one entry in this directory. An error ends the walk
// and returns the count reached so far.
int threadCount() {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// 200 to 2,000 connections each want a descriptor here and one in the server, which inherits ours.
void raiseDescriptorLimit(int connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    // Two descriptors per connection plus 256 to spare: 4 senders and 200 listeners ask for 2 *
    // 204 + 256 = 664.
    const auto wanted = static_cast<rlim_t>(2 * connections + 256);
    // An already sufficient limit is left alone, so this never lowers it.
    if (limit.rlim_cur >= wanted) {
        return;
    }
    // Only the soft limit is raised, and no further than the hard limit, which an unprivileged
    // process cannot exceed.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The clients of one run. Teardown order matters with the event loop: connections are closed while it
// still runs (a close may flush through it), destroyed only after it has stopped.
class Clients {
public:
    Clients(const NatsClientOptions& options, Shared& shared) : _shared(shared) {
        if (options.eventLoop) {
            _loop = std::make_unique<EpollLoop>();
        }
        check(natsOptions_Create(&_options), "natsOptions_Create");
        if (_loop) {
            _loop->use(_options);
        }
        // A broken connection should show as missing deliveries, not be papered over.
        check(natsOptions_SetAllowReconnect(_options, false), "natsOptions_SetAllowReconnect");
        // Writes go out at once: no flusher thread per connection, and no batching delay in the latency.
        check(natsOptions_SetSendAsap(_options, true), "natsOptions_SetSendAsap");
        // Callbacks run on a shared pool instead of one thread per subscription. The pool's size
        // is set in runNatsFanoutDetailed before any client exists.
        check(natsOptions_UseGlobalMessageDelivery(_options, true), "natsOptions_UseGlobalMessageDelivery");
        check(natsOptions_SetErrorHandler(_options, &onAsyncError, &_shared), "natsOptions_SetErrorHandler");
        check(natsOptions_SetTimeout(_options, 10000), "natsOptions_SetTimeout");
    }

    ~Clients() {
        for (auto& l : listeners) {
            natsConnection_Close(l->nc);
        }
        for (auto& s : senders) {
            natsConnection_Close(s->nc);
        }
        if (_loop) {
            _loop->stop();
        }
        // Safe to free only now that the loop has stopped, because takeQueued uses the
        // subscription on the loop's thread. Subscriptions and JetStream contexts go before the
        // connection they belong to.
        for (auto& l : listeners) {
            natsSubscription_Destroy(l->sub);
            jsCtx_Destroy(l->js);
            natsConnection_Destroy(l->nc);
        }
        for (auto& s : senders) {
            jsCtx_Destroy(s->js);
            natsConnection_Destroy(s->nc);
        }
        natsOptions_Destroy(_options);
    }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    // Rewrites the URL and name in the one shared options object, so connections have to be made
    // one at a time. The caller stores the result in a Sender or Listener, and the destructor
    // releases it from there.
    natsConnection* connect(const std::string& url, const std::string& name) {
        check(natsOptions_SetURL(_options, url.c_str()), "natsOptions_SetURL");
        check(natsOptions_SetName(_options, name.c_str()), "natsOptions_SetName");
        natsConnection* nc = nullptr;
        check(natsConnection_Connect(&nc, _options), "connect " + name);
        return nc;
    }

    // Null when the run uses the delivery pool instead of the event loop.
    [[nodiscard]] EpollLoop* loop() const { return _loop.get(); }

    // Held by pointer because the raw addresses of senders and listeners are handed out as
    // callback closures and must not change when a vector grows.
    std::vector<std::unique_ptr<Sender>> senders;
    std::vector<std::unique_ptr<Listener>> listeners;

private:
    Shared& _shared;
    std::unique_ptr<EpollLoop> _loop;
    natsOptions* _options = nullptr;
};

// Pads the stamp to the requested size: for 32 bytes and a 12-digit stamp, "t=", the digits and
// ";" take 15 characters and 17 fillers follow. A size smaller than the stamp is exceeded rather
// than cutting it, so parseSentNs can still read it.
std::string payloadWithStamp(std::size_t bytes, std::int64_t sentNs) {
    std::string payload = "t=" + std::to_string(sentNs) + ";";
    if (payload.size() < bytes) {
        payload.append(bytes - payload.size(), 'x');
    }
    return payload;
}

} // namespace

FanoutResult runNatsFanout(const FanoutShape& shape, NatsMode mode) {
    return runNatsFanoutDetailed(shape, mode).result;
}

// Sets up server, clients and subscriptions, then paces the sends, drains and collects. A missing
// server binary gives a result with only the skipped reason and descriptions filled in, while a
// bad shape or a failed setup call throws.
NatsFanoutRun runNatsFanoutDetailed(const FanoutShape& shape, NatsMode mode,
                                    const NatsClientOptions& options) {
    NatsFanoutRun run;
    FanoutResult& result = run.result;
    const bool jetStream = mode == NatsMode::JetStream;
    result.system = jetStream ? "jetstream" : "nats-core";
    result.durability =
        jetStream
            ? "stream on file storage, 1 replica: a publish is acknowledged once the stream has stored it "
              "(written to the file through the OS page cache); the server syncs to disk only on its "
              "default interval (2 min in its file store, 2.9 has no option for it), so a power loss can "
              "lose acknowledged messages"
            : "none: at most once, in memory while passing through; a listener not connected at that "
              "moment never gets the message, and publishes are not acknowledged";

    if (test::NatsServer::binary().empty()) {
        result.skipped =
            "nats-server is not installed (looked in /usr/sbin, /usr/bin, /usr/local/bin and PATH)";
        return run;
    }
    // Later steps depend on this: the first sender creates the stream, the pacing loop takes the
    // minimum over the senders, and due times are divided by the rate.
    if (shape.senders < 1 || shape.listeners < 1 || shape.rate <= 0 || shape.seconds < 1) {
        throw std::invalid_argument(
            "fan-out shape wants at least one sender and listener, a rate and a window");
    }

    // Must come before the server starts, because a child process inherits the limit in force at
    // that moment.
    raiseDescriptorLimit(shape.senders + shape.listeners);
    check(nats_Open(-1), "nats_Open");
    // The pool only grows; a smaller size later is ignored by libnats.
    check(nats_SetMessageDeliveryPoolSize(std::max(1, options.deliveryThreads)),
          "nats_SetMessageDeliveryPoolSize");

    test::NatsServer server({.jetStream = jetStream});
    const std::string url = server.url();

    // Declared outside the block that holds the clients, since their callbacks write to it until
    // they are torn down.
    Shared shared;
    const auto setupStart = Clock::now();
    {
        Clients clients(options, shared);
        for (int i = 0; i < shape.senders; ++i) {
            // Owned by the clients from the start, so that a failure below still closes the connection.
            auto* sender = clients.senders.emplace_back(std::make_unique<Sender>()).get();
            sender->shared = &shared;
            sender->nc = clients.connect(url, "lunvik-sender-" + std::to_string(i));
            if (jetStream) {
                jsOptions jo;
                check(jsOptions_Init(&jo), "jsOptions_Init");
                // A backstop only: sends are skipped at options.maxInFlight before libnats would stall.
                jo.PublishAsync.MaxPending = std::max(1024, 4 * options.maxInFlight);
                jo.PublishAsync.AckHandler = &onPublishAck;
                // Each sender is its own closure, so an acknowledgement lowers the in-flight count
                // of the sender that published.
                jo.PublishAsync.AckHandlerClosure = sender;
                check(natsConnection_JetStream(&sender->js, sender->nc, &jo), "natsConnection_JetStream");
            }
        }
        if (jetStream) {
            jsStreamConfig cfg;
            check(jsStreamConfig_Init(&cfg), "jsStreamConfig_Init");
            const char* subjects[] = {kSubject};
            cfg.Name = kStream;
            cfg.Subjects = subjects;
            cfg.SubjectsLen = 1;
            cfg.Storage = js_FileStorage;
            cfg.Replicas = 1;
            jsStreamInfo* info = nullptr;
            jsErrCode code = static_cast<jsErrCode>(0);
            // The stream must exist before consumers are added to it and before anything is
            // published, so the first sender's context creates it here, ahead of the listeners.
            const natsStatus s = js_AddStream(&info, clients.senders.front()->js, &cfg, nullptr, &code);
            // Released before the check, which may throw.
            jsStreamInfo_Destroy(info);
            check(s, "js_AddStream (JetStream error " + std::to_string(static_cast<int>(code)) + ")");
        }

        // With the event loop, listeners subscribe synchronously and the loop thread takes each message
        // right after the read that brought it: no hand-off to a delivery thread, no wake-up per message.
        const bool polled = options.eventLoop;
        auto subscribe = [&](Listener& listener, const char* subject, int index) {
            const natsStatus s = polled ? natsConnection_SubscribeSync(&listener.sub, listener.nc, subject)
                                        : natsConnection_Subscribe(&listener.sub, listener.nc, subject,
                                                                   &onDelivery, &listener);
            check(s, "subscribe listener " + std::to_string(index));
        };
        // Each listener receives every message, so the total rate counts in full: 1,000 per second
        // for 10 seconds with 5 percent extra gives 10,500 + 16 = 10,516. Reserving this up front
        // keeps reallocations out of the measured window.
        const auto expectedPerListener =
            static_cast<std::size_t>(shape.rate * static_cast<double>(shape.seconds) * 1.05) + 16;
        for (int i = 0; i < shape.listeners; ++i) {
            auto* listener = clients.listeners.emplace_back(std::make_unique<Listener>()).get();
            listener->shared = &shared;
            listener->latencyNs.reserve(expectedPerListener);
            listener->nc = clients.connect(url, "lunvik-listener-" + std::to_string(i));
            if (jetStream && options.librarySubscribe) {
                check(natsConnection_JetStream(&listener->js, listener->nc, nullptr),
                      "natsConnection_JetStream");
                jsSubOptions so;
                check(jsSubOptions_Init(&so), "jsSubOptions_Init");
                so.Stream = kStream;
                so.Config.DeliverPolicy = js_DeliverNew;
                so.Config.AckPolicy = js_AckNone;
                jsErrCode code = static_cast<jsErrCode>(0);
                const natsStatus s =
                    polled ? js_SubscribeSync(&listener->sub, listener->js, kSubject, nullptr, &so, &code)
                           : js_Subscribe(&listener->sub, listener->js, kSubject, &onDelivery, listener,
                                          nullptr, &so, &code);
                check(s, "js_Subscribe listener " + std::to_string(i) + " (JetStream error " +
                             std::to_string(static_cast<int>(code)) + ")");
            } else if (jetStream) {
                // The listener follows its consumer's delivery subject; the consumer is created from the
                // first sender's connection, so no listener carries libnats' request/reply machinery
                // (a delivery thread of its own per connection).
                const std::string deliver = std::string(kDeliverPrefix) + std::to_string(i);
                // Each listener has its own delivery subject, such as "lunvik.deliver.7" for index
                // 7, so it receives only what its own consumer sends.
                subscribe(*listener, deliver.c_str(), i);
                // Waits until the server has processed the subscription, so the consumer created
                // next finds a listener on its delivery subject.
                check(natsConnection_FlushTimeout(listener->nc, 10000), "flush listener");
                jsConsumerConfig cc;
                check(jsConsumerConfig_Init(&cc), "jsConsumerConfig_Init");
                // Ephemeral, from the next message on; no acks is the cheapest policy that still reads
                // the stored stream.
                cc.DeliverSubject = deliver.c_str();
                cc.DeliverPolicy = js_DeliverNew;
                cc.AckPolicy = js_AckNone;
                jsConsumerInfo* info = nullptr;
                jsErrCode code = static_cast<jsErrCode>(0);
                const natsStatus s =
                    js_AddConsumer(&info, clients.senders.front()->js, kStream, &cc, nullptr, &code);
                jsConsumerInfo_Destroy(info);
                check(s, "consumer for listener " + std::to_string(i) + " (JetStream error " +
                             std::to_string(static_cast<int>(code)) + ")");
            } else {
                subscribe(*listener, kSubject, i);
            }
            if (polled) {
                // Set before the hook is installed, because the loop thread may call takeQueued at
                // once and that function uses both loop and sub.
                listener->loop = clients.loop();
                listener->loop->afterRead(listener->nc, &takeQueued, listener);
            }
        }
        // A round trip per connection: the server has every subscription once these return.
        for (auto& l : clients.listeners) {
            check(natsConnection_FlushTimeout(l->nc, 10000), "flush listener");
        }
        for (auto& s : clients.senders) {
            check(natsConnection_FlushTimeout(s->nc, 10000), "flush sender");
        }
        run.setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();

        // The window: one pacing thread (this one) for all senders, each on its own offset.
        const double serverCpuBefore = processCpuSeconds(server.pid());
        const double ownCpuBefore = processCpuSeconds(::getpid());
        const double machineBefore = machineBusySeconds();
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(shape.seconds);
        shared.windowStartNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
        // Send k of sender i is due at (k * senders + i) / rate: evenly spread, and no rounding drift.
        auto dueAt = [&](long slot) {
            // With 4 senders at 1,000 per second, slot 5 is the second send of sender 1 and falls
            // due 5 ms after the start.
            return start +
                   std::chrono::nanoseconds(std::llround(static_cast<double>(slot) * 1e9 / shape.rate));
        };
        // Sender i starts at slot i and moves on by the number of senders, so no two senders ever
        // share a slot.
        std::vector<long> slot(static_cast<std::size_t>(shape.senders));
        std::vector<Clock::time_point> next(slot.size());
        for (std::size_t i = 0; i < slot.size(); ++i) {
            slot[i] = static_cast<long>(i);
            next[i] = dueAt(slot[i]);
        }
        // At least 1, since a limit of 0 would skip every JetStream send.
        const int maxInFlight = std::max(1, options.maxInFlight);
        bool countedThreads = false;
        for (;;) {
            // Once the earliest due time reaches the end, no sender has anything left to send.
            const auto due = *std::min_element(next.begin(), next.end());
            if (due >= end) {
                break;
            }
            std::this_thread::sleep_until(due);
            // Read once per wake-up, so slots that fall due while this pass is publishing are left
            // for the next one and one sender cannot hold up the others indefinitely.
            const auto now = Clock::now();
            for (std::size_t i = 0; i < next.size(); ++i) {
                Sender& sender = *clients.senders[i];
                // Late wake-ups catch up rather than thin out the rate, as the load generator does.
                while (next[i] <= now && next[i] < end) {
                    // The slot advances before the in-flight check. The continue below would
                    // otherwise meet the same slot again and spin for as long as the limit is
                    // reached.
                    slot[i] += shape.senders;
                    next[i] = dueAt(slot[i]);
                    if (jetStream && sender.inFlight.load(std::memory_order_relaxed) >= maxInFlight) {
                        // The send is dropped and counted rather than postponed, which keeps later
                        // slots on schedule.
                        ++run.skipped;
                        continue;
                    }
                    // Stamped with the actual time just before publishing, not the due time, so a
                    // late wake-up of this thread does not show up as latency.
                    const std::string payload = payloadWithStamp(shape.payloadBytes, nowNs());
                    const int length = static_cast<int>(payload.size());
                    natsStatus s = NATS_OK;
                    if (jetStream) {
                        // Raised before the call, because the acknowledgement may be handled on
                        // another thread before the publish returns. A failed publish takes its
                        // increment back below.
                        sender.inFlight.fetch_add(1, std::memory_order_relaxed);
                        s = js_PublishAsync(sender.js, kSubject, payload.data(), length, nullptr);
                        if (s != NATS_OK) {
                            sender.inFlight.fetch_sub(1, std::memory_order_relaxed);
                        }
                    } else {
                        s = natsConnection_Publish(sender.nc, kSubject, payload.data(), length);
                    }
                    if (s == NATS_OK) {
                        ++result.sent;
                    } else {
                        ++run.skipped;
                    }
                }
            }
            // Counted once, after a second of traffic, so that threads started on demand are
            // included. Shorter windows are counted after the loop instead.
            if (!countedThreads && now - start > 1s) {
                run.generatorThreads = threadCount();
                countedThreads = true;
            }
        }
        const auto windowEnd = Clock::now();
        if (!countedThreads) {
            run.generatorThreads = threadCount();
        }
        // The real span of the loop, which may differ from the configured one: at 10 sends per
        // second for 1 second the last send is due at 900 ms, and the loop ends right after it.
        result.seconds = std::chrono::duration<double>(windowEnd - start).count();
        // Every listener should get every message sent: 10,000 sends to 200 listeners make
        // 2,000,000 expected deliveries.
        result.expected = result.sent * shape.listeners;

        // Bounded drain: publishes still unacknowledged, then deliveries still on their way.
        const auto drainDeadline = Clock::now() + kDrainBound;
        auto inFlight = [&] {
            long n = 0;
            for (auto& s : clients.senders) {
                n += s->inFlight.load(std::memory_order_relaxed);
            }
            return n;
        };
        // Both conditions matter, as a publish can be acknowledged while its copies are still on
        // their way to listeners. In core mode only the delivery count keeps this waiting.
        while ((inFlight() > 0 || shared.delivered.load() < result.expected) &&
               Clock::now() < drainDeadline) {
            std::this_thread::sleep_for(5ms);
        }
        result.serverCpuSeconds = processCpuSeconds(server.pid()) - serverCpuBefore;
        run.generatorCpuSeconds = processCpuSeconds(::getpid()) - ownCpuBefore;
        run.machineBusySeconds = machineBusySeconds() - machineBefore;
        // Includes the drain, as do the CPU figures above, so CPU use per second should be worked
        // out from this value and not from result.seconds.
        run.measuredSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.acknowledged = shared.acknowledged.load();
        // Publishes still unanswered when the drain ends are counted together with those that were
        // refused.
        run.refused = shared.refused.load() + inFlight();
        run.asyncErrors = shared.asyncErrors.load();

        // Checked under each listener's lock: nothing lands after its samples were taken.
        shared.collecting = false;
        std::vector<std::int64_t> all;
        all.reserve(static_cast<std::size_t>(result.delivered) + 1024);
        for (auto& l : clients.listeners) {
            std::lock_guard lock(l->mutex);
            all.insert(all.end(), l->latencyNs.begin(), l->latencyNs.end());
            l->latencyNs.clear();
            l->latencyNs.shrink_to_fit();
        }
        // Taken from the merged samples, so the count and the latency summary describe the same
        // set of messages.
        result.delivered = static_cast<long>(all.size());
        result.delivery = summarize(all);
    }
    // By now the block above has closed every client connection, so the server is not stopped
    // underneath a live one.
    server.stop();
    return run;
}

} // namespace lunvik::bench
