// Push to many connected devices: the time from the operator's send until the last device has the
// message, and what an idle registered connection costs the server in memory.
//
//   lunvik_push_bench                 10,000 devices, 5 rounds
//   lunvik_push_bench 2000 3          devices, rounds
#include "bench_util.h"
#include "core/random_id.h"
#include "support/cloud_fixture.h"
#include "support/server_process.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;
using lunvik::bench::Clock;
using lunvik::bench::ms;
using namespace std::chrono_literals;

constexpr std::size_t kTokensPerSend = 1000; // the admin route's limit

// Counts what all devices received; only the network thread writes it.
struct Tally {
    // Atomic because the main thread polls these counts while the network thread raises them.
    std::atomic<std::size_t> opened{0};
    std::atomic<std::size_t> registered{0};
    std::atomic<std::size_t> received{0};
    // Clock ticks since the clock's epoch, since a plain integer fits an atomic; main() turns it
    // back into a time point.
    std::atomic<Clock::rep> lastReceived{0};
    std::atomic<std::size_t> failed{0};
};

// One simulated device. open() connects, does the handshake and starts a read loop that then runs
// by itself; registerInstallation() sends one request, whose reply that loop picks up. Each
// pending operation holds a shared pointer to the device, so it outlives its callbacks. Its
// operations are started from the network thread alone, which is why there is no lock.
class Device : public std::enable_shared_from_this<Device> {
public:
    Device(net::io_context& io, Tally& tally) : _ws(io), _tally(tally) {}

    void open(const tcp::endpoint& endpoint, std::string host) {
        auto self = shared_from_this();
        beast::get_lowest_layer(_ws).async_connect(endpoint, [self, host](beast::error_code ec) {
            if (ec) {
                return self->fail();
            }
            // A device may sit idle for the whole run, so its stream must have no deadline.
            beast::get_lowest_layer(self->_ws).expires_never();
            self->_ws.async_handshake(host, "/v1/ws", [self](beast::error_code ec2) {
                if (ec2) {
                    return self->fail();
                }
                self->read();
            });
        });
    }

    // Asks for the device's token; the reply comes to read().
    void registerInstallation() {
        // Kept in a member because async_write does not copy the bytes; they must stay in place
        // until the write completes.
        _request = R"({"id":1,"op":"pushRegister","installation":")" + lunvik::core::randomHex(32) + "\"}";
        _ws.async_write(net::buffer(_request),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) {
                                self->fail();
                            }
                        });
    }

    [[nodiscard]] const std::string& token() const { return _token; }

private:
    void read() {
        // The first call comes straight after the handshake, so it marks the device as open; later
        // calls only continue the loop.
        if (!_opened) {
            _opened = true;
            ++_tally.opened;
        }
        _ws.async_read(_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                return self->fail();
            }
            self->onMessage(beast::buffers_to_string(self->_buffer.data()));
            // async_read appends to the buffer, so without clearing it old messages would be
            // counted again with the next one.
            self->_buffer.clear();
            self->read();
        });
    }

    void onMessage(const std::string& text) {
        // Frames may come joined by "\n".
        std::size_t at = 0;
        std::size_t pushes = 0;
        // Counts the pushes in the frame, not the frames: two joined messages add 2. Stepping one
        // character on keeps find from returning the same match.
        while ((at = text.find("\"event\":\"push\"", at)) != std::string::npos) {
            ++pushes;
            ++at;
        }
        if (pushes > 0) {
            _tally.received += pushes;
            _tally.lastReceived = Clock::now().time_since_epoch().count();
            return;
        }
        if (_token.empty() && text.find("\"pushToken\"") != std::string::npos) {
            // The token is stored before the counter goes up. Once main() sees all devices
            // registered, it can therefore read the tokens from its own thread.
            _token = json::parse(text).at("result").at("pushToken").as_string().c_str();
            ++_tally.registered;
        }
    }

    void fail() { ++_tally.failed; }

    websocket::stream<beast::tcp_stream> _ws;
    beast::flat_buffer _buffer;
    Tally& _tally;
    std::string _request;
    std::string _token;
    bool _opened = false;
};

// Polls every 2 ms until the condition holds or the limit has passed. The condition is tested
// first, so one that already holds returns without sleeping.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Each device needs a descriptor of its own, more than a usual soft limit allows, so the soft
// limit is raised to the hard one. It is called before the server starts because child processes
// inherit the limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t devices = argc > 1 ? std::stoul(argv[1]) : 10'000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    raiseDescriptorLimit();

    lunvik::test::ServerOptions options;
    options.logLevel = "warn";
    lunvik::test::ServerProcess server(options);
    const std::string pid = std::to_string(server.pid());
    std::printf("push bench: %zu devices, %d rounds, server %s\n", devices, rounds, server.address().c_str());

    net::io_context io;
    // Without the guard, run() would return at once, as no device has queued any work yet.
    auto work = net::make_work_guard(io);
    std::thread network([&io] { io.run(); });
    Tally tally;
    std::vector<std::shared_ptr<Device>> all;
    const tcp::endpoint endpoint(net::ip::make_address(server.host()), server.port());

    std::this_thread::sleep_for(300ms);
    // Taken after a short pause, so that start-up work has time to settle; the per-connection
    // figures are measured from it.
    const double baseline = lunvik::bench::statusMiB("VmRSS", pid);

    // Connected, not yet registered: what a bare connection costs.
    for (std::size_t i = 0; i < devices; ++i) {
        auto device = std::make_shared<Device>(io, tally);
        all.push_back(device);
        net::post(io, [device, endpoint, host = server.address()] { device->open(endpoint, host); });
        // Pauses after every 200 devices: at i = 199 it waits until 200 are open. A failure ends
        // the wait early, and the check after the loop deals with it.
        if (i % 200 == 199) {
            // Not all at once: the listen backlog would overflow.
            (void)waitFor([&] { return tally.failed > 0 || tally.opened == i + 1; }, 30s);
        }
    }
    if (!waitFor([&] { return tally.failed > 0 || tally.opened == devices; }, 60s) || tally.failed > 0) {
        std::fprintf(stderr, "could not open %zu connections (%zu failed)\n", devices, tally.failed.load());
        return 1;
    }
    std::this_thread::sleep_for(500ms);
    const double connected = lunvik::bench::statusMiB("VmRSS", pid);

    const auto registerStart = Clock::now();
    for (const auto& device : all) {
        // Posted to the network thread, since a device's stream must not be used from two threads
        // at once.
        net::post(io, [device] { device->registerInstallation(); });
    }
    if (!waitFor([&] { return tally.registered == devices; }, 60s)) {
        std::fprintf(stderr, "only %zu of %zu devices registered\n", tally.registered.load(), devices);
        return 1;
    }
    const double registerMs = ms(Clock::now() - registerStart);
    std::this_thread::sleep_for(500ms);
    const double registered = lunvik::bench::statusMiB("VmRSS", pid);

    std::printf("registration of %zu devices: %.0f ms\n", devices, registerMs);
    std::printf("server memory: %.1f MiB idle, %.1f MiB with %zu connections, %.1f MiB registered\n",
                baseline, connected, devices, registered);
    // Growth over the baseline, shared out: from 50 to 150 MiB with 10,000 devices is 100 * 1024 /
    // 10,000 = 10.24 KiB each.
    std::printf("per idle registered connection: %.2f KiB (of which the registration %.2f KiB)\n",
                (registered - baseline) * 1024.0 / static_cast<double>(devices),
                (registered - connected) * 1024.0 / static_cast<double>(devices));

    // The tokens in sends of at most kTokensPerSend, all sent at once.
    std::vector<std::string> bodies;
    // 2,500 devices give three bodies, of 1,000, 1,000 and 500 tokens; the bodies are built once
    // and used again in each round.
    for (std::size_t first = 0; first < devices; first += kTokensPerSend) {
        json::array tokens;
        for (std::size_t i = first; i < std::min(devices, first + kTokensPerSend); ++i) {
            tokens.emplace_back(all[i]->token());
        }
        bodies.push_back(json::serialize(json::object{
            {"tokens", std::move(tokens)},
            {"notification", {{"title", "Duyuru"}, {"body", "Sunucu bakımı 22:00'de başlıyor"}}}}));
    }
    std::vector<double> lastMs;
    std::vector<double> answeredMs;
    for (int round = 0; round < rounds; ++round) {
        // The count runs on over all rounds, so each round looks at the difference from its own
        // start.
        const std::size_t before = tally.received;
        const auto start = Clock::now();
        std::vector<std::thread> senders;
        std::atomic<int> refused{0};
        std::atomic<Clock::rep> lastAnswer{0};
        for (const std::string& body : bodies) {
            // One thread per body, so that the sends overlap. What is captured by reference lives
            // until the joins below.
            senders.emplace_back([&, body] {
                if (lunvik::test::sendAdminPush(server, body).status != 200) {
                    ++refused;
                }
                Clock::rep now = Clock::now().time_since_epoch().count();
                Clock::rep seen = lastAnswer.load();
                // Keeps the latest answer time over all threads. A failed exchange reloads seen,
                // and the loop ends once the stored time is no older than this one.
                while (now > seen && !lastAnswer.compare_exchange_weak(seen, now)) {
                }
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        if (refused > 0 || !waitFor([&] { return tally.received - before >= devices; }, 60s)) {
            std::fprintf(stderr, "round %d: %zu of %zu devices received it (%d sends refused)\n", round + 1,
                         tally.received - before, devices, refused.load());
            return 1;
        }
        // The devices' own time stamp is used, so the 2 ms polling of waitFor() does not add to
        // the result.
        const auto last = Clock::time_point(Clock::duration(tally.lastReceived.load()));
        lastMs.push_back(ms(last - start));
        answeredMs.push_back(ms(Clock::time_point(Clock::duration(lastAnswer.load())) - start));
        std::printf("round %d: last device received after %.1f ms (the sends answered after %.1f ms)\n",
                    round + 1, lastMs.back(), answeredMs.back());
        std::this_thread::sleep_for(200ms);
    }
    std::printf("push to %zu connected devices, until the last has it: median %.1f ms, min %.1f, max %.1f\n",
                devices, lunvik::bench::percentile(lastMs, 0.5),
                *std::min_element(lastMs.begin(), lastMs.end()),
                *std::max_element(lastMs.begin(), lastMs.end()));

    work.reset();
    // Needed besides dropping the guard: every device still has a read pending, so run() would not
    // return by itself. The join then makes sure no callback touches the tally while the locals
    // are destroyed.
    io.stop();
    network.join();
    return 0;
}
