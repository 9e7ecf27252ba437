// Listens and unlistens of a window that somebody already holds, as fast as one connection can send
// them, on a room of large messages: what they cost everybody else's commits.
#include "abuse/attacks.h"
#include "abuse/large_room.h"
#include "abuse/memory_guard.h"
#include "abuse/text.h"
#include "abuse/ws_frames.h"
#include "support/cloud_fixture.h"

#include <boost/json.hpp>
#include <map>

namespace lunvik::bench::abuse {
namespace {

namespace json = boost::json;

class WindowRelistens : public Attack {
public:
    std::string name() const override { return "window-relistens"; }
    std::string what() const override {
        return "300 listen/unlisten pairs of the chat's window on a room of 100 messages of 1 MB, which a "
               "reader holds; the attacker reads everything, for 15 s at most";
    }
    bool seed(const std::filesystem::path& dataDir, double scale) override {
        seedLargeRoom(dataDir, kLargeRoom, std::max(1, static_cast<int>(std::lround(100 * scale))),
                      kLargeMessageBytes);
        return true;
    }
    void prepare(Arena& arena) override {
        test::WsClient client = arena.connect();
        _token = signUpPatiently(client, "attacker").token;
        // The reader who holds the window, as a chat open on the room does.
        _holder = arena.connect();
        (void)signUpPatiently(_holder, "reader");
        const auto id =
            _holder.request("listen", {{"target", 1}, {"query", chatQuery(kLargeRoom)}, {"window", true}});
        const auto reply = _holder.awaitReply(id, 120s);
        if (!test::errorCode(reply).empty()) {
            throw std::runtime_error("the holder's window was refused: " + test::toText(reply));
        }
        (void)_holder.awaitEvent(1, 120s); // its first page, whole
        while (_holder.nextFrame(200ms)) {
        }
    }
    Outcome run(Arena& arena) override {
        const int pairs = arena.count(300);
        RawSocket socket(arena.server.host(), arena.server.port());
        FrameReader reader(socket);
        resumeOver(socket, reader, arena.server.address(), _token);
        const std::int64_t lastId = 1 + 2 * pairs;
        std::mutex mutex;
        std::map<std::string, int> tally;
        std::atomic<bool> done{false};
        std::string ending;
        double answeredMs = 0;
        const auto start = Clock::now();
        // Reads on its own thread, so that a server that stops taking requests while its replies wait
        // does not hold the sender up.
        std::thread drain([&] {
            int replies = 0;
            while (!done) {
                const auto frame = reader.next(200ms);
                if (!frame) {
                    if (socket.peerClosed()) {
                        std::lock_guard lock(mutex);
                        ending = "the connection ended";
                        break;
                    }
                    continue;
                }
                if (frame->closeCode) {
                    std::lock_guard lock(mutex);
                    ending = "close " + std::to_string(*frame->closeCode);
                    break;
                }
                if (frame->json.rfind("{\"id\"", 0) != 0) {
                    continue; // an event
                }
                json::object reply;
                try {
                    reply = json::parse(frame->json).as_object();
                } catch (const std::exception&) {
                    continue;
                }
                std::lock_guard lock(mutex);
                ++tally[test::errorCode(reply).empty() ? "ok" : test::errorCode(reply)];
                ++replies;
                if (reply.at("id").to_number<std::int64_t>() == lastId || replies == 2 * pairs) {
                    answeredMs = msSince(start);
                    break;
                }
            }
        });
        std::int64_t id = 2;
        for (int target = 1; target <= pairs; ++target) {
            if (!socket.sendAll(
                    requestFrame(id++, "listen",
                                 {{"target", target}, {"query", chatQuery(kLargeRoom)}, {"window", true}})) ||
                !socket.sendAll(requestFrame(id++, "unlisten", {{"target", target}}))) {
                break;
            }
        }
        const double sentMs = msSince(start);
        // Every first page is the whole room: 300 of them are 30 GB to send, which would take the server
        // minutes; the attack ends after 15 s at scale 1.
        const auto giveUp = start + std::max<Clock::duration>(arena.span(15), 5s);
        const auto finished = [&] {
            const std::string stop = memoryStop(arena.server.pid());
            std::lock_guard lock(mutex);
            if (!stop.empty() && ending.empty()) {
                ending = "stopped: " + stop;
            }
            return answeredMs > 0 || !ending.empty();
        };
        while (Clock::now() < giveUp && !finished()) {
            std::this_thread::sleep_for(50ms);
        }
        done = true;
        drain.join();
        Outcome out;
        out.seen = ending.rfind("close", 0) == 0 ? ending : seenOf(tally);
        out.detail = std::to_string(pairs) + " pairs sent in " + fixed(sentMs, 0) + " ms; " +
                     (answeredMs > 0 ? "the last answered after " + fixed(answeredMs, 0) + " ms"
                                     : "the last unanswered after " + fixed(msSince(start) / 1000, 0) + " s" +
                                           (ending.empty() ? "" : " (" + ending + ")")) +
                     "; replies: " + tallyText(tally) + "; " +
                     fixed(static_cast<double>(reader.bytes()) / 1e6, 0) + " MB read";
        return out;
    }

private:
    std::string _token;
    test::WsClient _holder;
};

} // namespace

std::unique_ptr<Attack> windowRelistens() {
    return std::make_unique<WindowRelistens>();
}

} // namespace lunvik::bench::abuse
