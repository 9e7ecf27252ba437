// The database client with a long room: seeds a room with many messages through the server's
// protocol, then measures, in a client process as the chat uses it, the time from listen() to the
// first complete result, the memory the result costs, and the time from adding a message to the
// local result that shows it (and to the confirmed one). Prints figures; asserts nothing.
//
//   lunvik_client_listen_bench [messages]      default 100000, on a fresh server of its own
#include "bench_loop.h"
#include "bench_util.h"
#include "cloud/layout.h"
#include "core/random_id.h"
#include "platform/services/cloud_client.h"
#include "qt_support/task_wait.h"
#include "room_seed.h"
#include "support/server_process.h"
#include "support/ws_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace lunvik;
using bench::Clock;
using namespace std::chrono_literals;

using bench::kPassword;
using bench::ms;
using bench::percentile;
using bench::statusMiB;
using test::await;
using test::settle;

using bench::spinUntil;

// Bytes the allocator has handed out and not had back, in MiB: the live heap, without the pages
// that fragmentation keeps resident.
double heapInUseMiB() {
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
#else
    return -1;
#endif
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
    try {
        lunvik::test::ServerProcess server;
        bench::seedRoom(server, "Genel", count);

        const double rssStart = statusMiB("VmRSS");
        services::CloudClient client(QUrl(QString::fromStdString("ws://" + server.address() + "/v1/ws")));
        await(client.auth().createUserWithEmailAndPassword(
            QString::fromStdString(lunvik::test::uniqueEmail("reader")), QString::fromLatin1(kPassword)));
        const cloud::SessionUser me = *client.auth().currentUser();
        auto& db = client.database();
        const auto room = db.collection(QStringLiteral("rooms/Genel/messages"));
        const double rssBefore = statusMiB("VmRSS");

        // What the chat does with each result: the count, and the changes it applies.
        struct Listener {
            std::size_t size = 0;
            std::size_t changes = 0;
            int deliveries = 0;
            Clock::time_point first;
            cloud::Subscription subscription;
        };
        std::string watched; // the id whose arrival is timed
        bool watchedPending = false;
        bool watchedConfirmed = false;
        Clock::time_point seen;
        const auto query = room.orderBy(QStringLiteral("timestamp"), true);
        auto listen = [&](Listener& l, bool timed) {
            l.subscription = query.snapshots(&app, [&l, &watched, &watchedPending, &watchedConfirmed, &seen,
                                                    timed](const cloud::QuerySnapshot& s) {
                if (s.error()) {
                    std::fprintf(stderr, "query failed: %s\n", s.error()->what());
                    return;
                }
                if (l.deliveries++ == 0) {
                    l.first = Clock::now();
                }
                l.size = s.size();
                l.changes = s.rawChanges().size();
                if (timed && !watched.empty() && s.size() > 0 && s.at(0).idUtf8() == watched) {
                    const bool pending = cloud::isNullOrPending(s.at(0).get("timestamp"));
                    if (pending && !watchedPending) {
                        watchedPending = true;
                        seen = Clock::now();
                    } else if (!pending) {
                        watchedConfirmed = true;
                    }
                }
            });
        };

        // The first listener of the room on the server: its view is loaded from storage.
        Listener cold;
        auto start = Clock::now();
        listen(cold, true);
        if (!spinUntil([&] { return cold.deliveries > 0; })) {
            throw std::runtime_error("no first result");
        }
        std::printf(
            "listen -> first complete result, first listener of the room: %.0f ms (%zu documents, %zu "
            "changes)\n",
            ms(cold.first - start), cold.size, cold.changes);
        settle();
        const double rssAfter = statusMiB("VmRSS");
        std::printf("resident memory: %.1f MiB at start, %.1f MiB signed in, %.1f MiB holding the result "
                    "(peak %.1f MiB); heap in use %.1f MiB\n",
                    rssStart, rssBefore, rssAfter, statusMiB("VmHWM"), heapInUseMiB());

        // Another listen of the same query: the server's view is shared and warm, as in a room that
        // others are in.
        Listener warm;
        start = Clock::now();
        listen(warm, false);
        if (!spinUntil([&] { return warm.deliveries > 0; })) {
            throw std::runtime_error("no first result");
        }
        std::printf("listen -> first complete result, room already listened to: %.0f ms\n",
                    ms(warm.first - start));
        warm.subscription.cancel();
        const std::size_t size = cold.size;

        std::vector<double> local;
        std::vector<double> confirmed;
        for (int i = 0; i < 30; ++i) {
            const cloud::DocumentReference ref = room.doc();
            watched = ref.path().last();
            watchedPending = false;
            watchedConfirmed = false;
            const cloud::Fields fields = cloud::MessageDocument::create(
                {{QStringLiteral("text"), QStringLiteral("yeni %1").arg(i)}}, me);
            const auto sent = Clock::now();
            const auto writing = test::start(ref.set(fields));
            if (!spinUntil([&] { return watchedPending; })) {
                throw std::runtime_error("the local result never came");
            }
            local.push_back(ms(seen - sent));
            if (!spinUntil([&] { return writing->done && watchedConfirmed; })) {
                throw std::runtime_error("the confirmation never came");
            }
            confirmed.push_back(ms(Clock::now() - sent));
            test::finished(writing); // rethrows its failure
        }
        std::printf("add -> local result: median %.3f ms, p90 %.3f ms, max %.3f ms (%zu documents)\n",
                    percentile(local, 0.5), percentile(local, 0.9), percentile(local, 1.0), size);
        std::printf("add -> confirmed result: median %.1f ms, p90 %.1f ms\n", percentile(confirmed, 0.5),
                    percentile(confirmed, 0.9));
        std::printf("resident memory at the end: %.1f MiB\n", statusMiB("VmRSS"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "client_listen_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
