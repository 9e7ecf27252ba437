// A reader that stops reading and drops every listen of a large room it opens: what each dropped
// listen leaves behind on the server while the connection stays open.
#include "abuse/attacks.h"
#include "abuse/large_room.h"
#include "abuse/memory_guard.h"
#include "abuse/text.h"
#include "abuse/ws_frames.h"
#include "support/cloud_fixture.h"

namespace lunvik::bench::abuse {
namespace {

// Polls the server's memory until it has not grown by 8 MiB for 500 ms (at most `longest`).
void awaitSteadyMemory(pid_t pid, Clock::duration longest) {
    const auto giveUp = Clock::now() + longest;
    double last = rssMiB(pid);
    auto steadySince = Clock::now();
    while (Clock::now() < giveUp && Clock::now() - steadySince < 500ms) {
        std::this_thread::sleep_for(50ms);
        const double now = rssMiB(pid);
        if (now > last + 8) {
            last = now;
            steadySince = Clock::now();
        }
    }
}

class PausedRelistens : public Attack {
public:
    std::string name() const override { return "paused-relistens"; }
    std::string what() const override {
        return "on a room of 100 messages of 1 MB, one connection that stops reading sends 30 "
               "listen/unlisten pairs of the whole room (no window), until the server passes 4 GiB";
    }
    bool seed(const std::filesystem::path& dataDir, double scale) override {
        _messages = std::max(1, static_cast<int>(std::lround(100 * scale)));
        seedLargeRoom(dataDir, kLargeRoom, _messages, kLargeMessageBytes);
        return true;
    }
    void prepare(Arena& arena) override {
        test::WsClient client = arena.connect();
        _token = signUpPatiently(client, "attacker").token;
        // A polite reader reads the room once, so that idle memory holds what one read of it costs.
        test::WsClient reader = arena.connect();
        (void)signUpPatiently(reader, "reader");
        const auto snapshot = reader.listen(1, chatQuery(kLargeRoom), 120s);
        _roomDocs = snapshot.at("docs").as_array().size();
        reader.unlisten(1);
    }
    Outcome run(Arena& arena) override {
        const int pairs = arena.count(30);
        // A small receive buffer: the server's sends stall at once.
        _socket = std::make_unique<RawSocket>(arena.server.host(), arena.server.port(), 64 * 1024);
        FrameReader reader(*_socket);
        resumeOver(*_socket, reader, arena.server.address(), _token);
        const pid_t pid = arena.server.pid();
        const double before = rssMiB(pid);
        const auto start = Clock::now();
        std::string stop;
        int sent = 0;
        std::int64_t id = 2;
        while (sent < pairs && stop.empty()) {
            const std::int64_t target = sent + 1;
            const bool delivered =
                _socket->sendAll(
                    requestFrame(id++, "listen", {{"target", target}, {"query", chatQuery(kLargeRoom)}})) &&
                _socket->sendAll(requestFrame(id++, "unlisten", {{"target", target}}));
            if (!delivered || _socket->hungUp()) {
                stop = "the server ended the connection";
                break;
            }
            ++sent;
            awaitSteadyMemory(pid, 3s);
            if (_socket->hungUp()) {
                stop = "the server ended the connection";
            } else {
                stop = memoryStop(pid);
            }
        }
        const double afterPairs = rssMiB(pid);
        const double sendingMs = msSince(start);
        // What stays pinned while the connection stays open.
        const auto pause = std::max<Clock::duration>(arena.span(2), 1s);
        std::this_thread::sleep_for(pause);
        const double held = rssMiB(pid);
        Outcome out;
        out.detail = std::to_string(sent) + " of " + std::to_string(pairs) + " pairs on a room of " +
                     std::to_string(_roomDocs) + " messages (" +
                     fixed(static_cast<double>(_roomDocs * kLargeMessageBytes) / 1e6, 0) + " MB) in " +
                     fixed(sendingMs / 1000, 1) + " s" + (stop.empty() ? "" : ", stopped: " + stop) +
                     "; server RSS +" + fixed(afterPairs - before, 0) + " MiB after them (" +
                     fixed((afterPairs - before) / std::max(sent, 1), 0) + " per pair), +" +
                     fixed(held - before, 0) + " MiB " +
                     fixed(std::chrono::duration<double>(pause).count(), 0) + " s later";
        return out;
    }
    // After the measurement: reading lets the server send more.
    void finish(Arena&, Outcome& out) override {
        if (!_socket) {
            return;
        }
        FrameReader reader(*_socket);
        const bool hungUp = _socket->hungUp();
        std::optional<int> code;
        // A close frame waits behind at most what the buffers held when the server gave up.
        const auto giveUp = Clock::now() + 3s;
        while (hungUp && !code && Clock::now() < giveUp) {
            const auto frame = reader.next(200ms);
            if (!frame) {
                if (_socket->peerClosed()) {
                    break;
                }
                continue;
            }
            code = frame->closeCode;
        }
        out.seen = !hungUp ? "accepted, connection open"
                   : code  ? "close " + std::to_string(*code)
                           : "connection ended";
        _socket.reset();
    }

private:
    int _messages = 0;
    std::size_t _roomDocs = 0;
    std::string _token;
    std::unique_ptr<RawSocket> _socket;
};

} // namespace

std::unique_ptr<Attack> pausedRelistens() {
    return std::make_unique<PausedRelistens>();
}

} // namespace lunvik::bench::abuse
