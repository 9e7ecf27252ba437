// Live queries that cost what their reader holds: the chat's query (by timestamp, newest first, no
// limit) served in windows on a room of 1,000 messages and on one of a million, on one server,
// seeded through the protocol. Prints, for each room, the time from a windowed listen to its first
// page and from loadOlder to the next page; the memory 100 readers of the big room add to the
// server; and what a limited listen of 20 costs on each room. Asserts nothing.
//
//   lunvik_window_bench [big-room-messages]      default 1000000
#include "bench_util.h"
#include "room_seed.h"
#include "support/server_process.h"
#include "support/ws_client.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace lunvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

json::object chatQuery(const std::string& room, std::optional<int> limit = std::nullopt) {
    json::object q{{"collection", "rooms/" + room + "/messages"},
                   {"orderBy", json::array{"timestamp", "desc"}}};
    if (limit) {
        q["limit"] = *limit;
    }
    return q;
}

// Listens, takes every part of the first result, and returns its documents.
std::size_t firstResult(test::WsClient& client, std::int64_t target, json::object query, bool window) {
    json::object fields{{"target", target}, {"query", std::move(query)}};
    if (window) {
        fields["window"] = true;
    }
    const auto reply = client.awaitReply(client.request("listen", std::move(fields)), 120s);
    if (!test::errorCode(reply).empty()) {
        throw std::runtime_error("listen refused: " + test::toText(reply));
    }
    std::size_t docs = 0;
    for (;;) {
        const auto part = client.awaitEvent(target, 120s);
        docs += part.at("docs").as_array().size();
        if (!part.contains("more")) {
            return docs;
        }
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
    double firstMs = 0;
    std::size_t firstDocs = 0;
    double pageMs = 0;
    double limitedMs = 0;
};

Figures measure(test::WsClient& client, const std::string& room) {
    Figures f;
    std::vector<double> first, pages, limited;
    std::int64_t target = 1000;
    for (int round = 0; round < 9; ++round) {
        const auto start = Clock::now();
        f.firstDocs = firstResult(client, ++target, chatQuery(room), true);
        first.push_back(bench::ms(Clock::now() - start));
        for (int page = 0; page < 3; ++page) {
            const auto asked = Clock::now();
            const auto id = client.request("loadOlder", {{"target", target}});
            while (true) {
                const auto frame = client.nextFrame(60s);
                if (!frame) {
                    throw std::runtime_error("no reply to loadOlder");
                }
                if (frame->contains("id") && frame->at("id").as_int64() == id) {
                    break;
                }
            }
            pages.push_back(bench::ms(Clock::now() - asked));
        }
        client.unlisten(target);
        const auto began = Clock::now();
        (void)firstResult(client, ++target, chatQuery(room, 20), false);
        limited.push_back(bench::ms(Clock::now() - began));
        client.unlisten(target);
    }
    f.firstMs = median(first);
    f.pageMs = median(pages);
    f.limitedMs = median(limited);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t big = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    constexpr std::size_t kSmall = 1000;
    test::ServerOptions options;
    options.logLevel = "warn";
    options.extraArgs = {"--account-commits-per-second", "0", "--account-bytes-per-second", "0",
                         "--max-account-document-bytes", "0"};
    test::ServerProcess server(options);
    bench::seedRoom(server, "Oyun", kSmall);
    bench::seedRoom(server, "Genel", big);

    test::WsClient client;
    client.connect(server.host(), server.port());
    const test::Account reader = client.signUp(test::uniqueEmail("window"), bench::kPassword);

    const Figures small = measure(client, "Oyun");
    const Figures large = measure(client, "Genel");
    std::printf("\n%-34s | %12s | %12s\n", "median of 9", "1,000", std::to_string(big).c_str());
    std::printf("%-34s | %9.2f ms | %9.2f ms\n", "windowed listen -> first page", small.firstMs,
                large.firstMs);
    std::printf("%-34s | %12zu | %12zu\n", "documents in the first page", small.firstDocs, large.firstDocs);
    std::printf("%-34s | %9.2f ms | %9.2f ms\n", "loadOlder -> next page", small.pageMs, large.pageMs);
    std::printf("%-34s | %9.2f ms | %9.2f ms\n", "listen with limit 20 -> result", small.limitedMs,
                large.limitedMs);

    // 100 readers of the big room on connections of their own, each holding its first page.
    const double idle = bench::statusMiB("VmRSS", std::to_string(server.pid()));
    std::vector<test::WsClient> readers(100);
    const auto opening = Clock::now();
    for (auto& r : readers) {
        r.connect(server.host(), server.port());
        (void)r.resume(reader.token);
        (void)firstResult(r, 1, chatQuery("Genel"), true);
    }
    const double openMs = bench::ms(Clock::now() - opening);
    const double held = bench::statusMiB("VmRSS", std::to_string(server.pid()));
    std::printf("\n100 windowed readers of the big room: server %.1f -> %.1f MiB (+%.1f MiB, goal <= 32), "
                "opened in %.0f ms\n",
                idle, held, held - idle, openMs);
    std::printf("ratio window-first-result big/small: %.2f (goal <= 2)\n",
                small.firstMs > 0 ? large.firstMs / small.firstMs : 0);
    return 0;
}
