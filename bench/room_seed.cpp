/*
 * Fills a room by signing up a fresh account over one client connection and sending commits of
 * message writes, several of them unanswered at a time. seedRoom builds each batch with
 * messageWrite, keeps the request ids in sending order and waits on the oldest before it refills
 * the pipeline. A refused batch ends the seeding with an exception.
 */
#include "room_seed.h"

#include "core/random_id.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace lunvik::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBatch = 500;
constexpr std::size_t kInFlight = 8;

} // namespace

boost::json::object messageWrite(const test::Account& sender, const std::string& room, std::size_t n) {
    boost::json::object f;
    f["text"] = "Message number " + std::to_string(n) + " of the long room, with a few words more.";
    f["imageUrl"] = nullptr;
    f["fileUrl"] = nullptr;
    f["fileName"] = nullptr;
    f["uid"] = sender.uid;
    f["user"] = sender.email;
    f["photoURL"] = nullptr;
    f["timestamp"] = test::serverTimestamp();
    f["seenBy"] = boost::json::array{boost::json::value(sender.uid)};
    // The document id is made anew on each call, so a repeated n adds another message and does not
    // overwrite the first.
    return test::setWrite("rooms/" + room + "/messages/" + core::newDocumentId(), f, false);
}

void seedRoom(const test::ServerProcess& server, const std::string& room, std::size_t count) {
    test::WsClient client;
    client.connect(server.host(), server.port());
    const test::Account sender = client.signUp(test::uniqueEmail("seed"), kPassword);
    const auto start = Clock::now();
    std::vector<std::int64_t> inFlight;
    std::size_t written = 0;
    // The second condition drains the pipeline: once everything is sent, the loop goes on to
    // collect the remaining replies, so a refusal of the last batches is still noticed. A count of
    // 0 sends nothing.
    while (written < count || !inFlight.empty()) {
        while (written < count && inFlight.size() < kInFlight) {
            boost::json::array writes;
            // The last batch takes what is left: a count of 1,200 goes out as 500, 500 and 200.
            const std::size_t n = std::min(kBatch, count - written);
            for (std::size_t i = 0; i < n; ++i) {
                writes.push_back(messageWrite(sender, room, written + i));
            }
            written += n;
            boost::json::object fields;
            fields["batch"] = test::uniqueBatchId();
            fields["writes"] = std::move(writes);
            inFlight.push_back(client.request("commit", std::move(fields)));
        }
        const boost::json::object reply = client.awaitReply(inFlight.front(), 60s);
        if (!test::errorCode(reply).empty()) {
            throw std::runtime_error("seeding failed: " + test::toText(reply));
        }
        inFlight.erase(inFlight.begin());
    }
    std::printf("seeded %zu messages into %s in %.0f ms\n", count, room.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

} // namespace lunvik::bench
