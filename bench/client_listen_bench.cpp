// The database client with a long room: seeds a room with many messages through the server's
// protocol, then measures, in a client process as the chat uses it, the time from listen() to the
// first complete result, the memory the result costs, and the time from adding a message to the
// local result that shows it (and to the confirmed one). Prints figures; asserts nothing.
//
// The first result is set against its floor, measured in the same run: the same stored documents
// read out of the server's SQLite file and parsed by the same JSON reader, in one process. The last
// line, "ratio first-result lunvik/floor: X", is for scripts.
//
//   lunvik_client_listen_bench [messages]      default 100000, on a fresh server of its own
#include "bench_loop.h"
#include "bench_util.h"
#include "cloud/layout.h"
#include "core/codec.h"
#include "core/query.h"
#include "core/random_id.h"
#include "core/view.h"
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
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sqlite3.h>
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

// The SQLite C API, loaded at run time: the bench target links no SQLite of its own. The types come
// from the header, so a call that does not fit is a compile error.
class Sqlite {
public:
    Sqlite() : _lib(dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL)) {
        if (!_lib) {
            throw std::runtime_error(std::string("cannot load SQLite: ") + dlerror());
        }
    }
    ~Sqlite() { dlclose(_lib); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    template <typename F> F* get(const char* name) const {
        void* f = dlsym(_lib, name);
        if (!f) {
            throw std::runtime_error(std::string("SQLite has no ") + name);
        }
        return reinterpret_cast<F*>(f);
    }

private:
    void* _lib;
};

// The floor of a first result: every document of the collection read out of the server's database
// file (opened read-only beside the running server; WAL lets both in), its data parsed into values
// by the reader the client uses for the same bytes, and the documents put in query order. The store
// has no index on the timestamp, so they are read in key order and sorted in memory, as any server
// must. The documents are left in `documents`, to be freed after the clock stops (the client keeps
// its result too).
std::size_t readFloor(const Sqlite& lib, const std::filesystem::path& file, const std::string& collection,
                      const core::Query& query, std::vector<core::Document>& documents) {
    const auto open = lib.get<decltype(sqlite3_open_v2)>("sqlite3_open_v2");
    const auto close = lib.get<decltype(sqlite3_close)>("sqlite3_close");
    const auto errmsg = lib.get<decltype(sqlite3_errmsg)>("sqlite3_errmsg");
    const auto prepare = lib.get<decltype(sqlite3_prepare_v2)>("sqlite3_prepare_v2");
    const auto bindText = lib.get<decltype(sqlite3_bind_text)>("sqlite3_bind_text");
    const auto step = lib.get<decltype(sqlite3_step)>("sqlite3_step");
    const auto columnText = lib.get<decltype(sqlite3_column_text)>("sqlite3_column_text");
    const auto columnBytes = lib.get<decltype(sqlite3_column_bytes)>("sqlite3_column_bytes");
    const auto columnInt = lib.get<decltype(sqlite3_column_int64)>("sqlite3_column_int64");
    const auto finalize = lib.get<decltype(sqlite3_finalize)>("sqlite3_finalize");

    sqlite3* db = nullptr;
    if (open(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const std::string why = db ? errmsg(db) : "out of memory";
        close(db);
        throw std::runtime_error("cannot open " + file.string() + ": " + why);
    }
    const std::unique_ptr<sqlite3, decltype(close)> closer(db, close);
    sqlite3_stmt* statement = nullptr;
    if (prepare(db, "SELECT id, data, seq FROM documents WHERE collection = ?1", -1, &statement, nullptr) !=
        SQLITE_OK) {
        throw std::runtime_error(std::string("cannot read the documents: ") + errmsg(db));
    }
    const std::unique_ptr<sqlite3_stmt, decltype(finalize)> finalizer(statement, finalize);
    bindText(statement, 1, collection.data(), static_cast<int>(collection.size()), SQLITE_STATIC);

    // Each with its sort key, found once: the sort compares keys only.
    struct Entry {
        const core::Value* key;
        core::Document doc;
    };
    std::vector<Entry> entries;
    int rc = 0;
    while ((rc = step(statement)) == SQLITE_ROW) {
        const auto text = [&](int column) {
            return std::string_view(reinterpret_cast<const char*>(columnText(statement, column)),
                                    static_cast<std::size_t>(columnBytes(statement, column)));
        };
        auto data = std::make_shared<const core::Map>(core::codec::parseMap(text(1)));
        const core::Value* key = &core::sortKey(query, *data);
        entries.push_back(Entry{key, core::Document{std::string(text(0)), std::move(data),
                                                    static_cast<std::uint64_t>(columnInt(statement, 2))}});
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("reading the documents failed: ") + errmsg(db));
    }
    const bool descending = query.orderBy && query.orderBy->descending;
    std::sort(entries.begin(), entries.end(), [descending](const Entry& a, const Entry& b) {
        const core::Timestamp* ta = a.key->asTimestamp();
        const core::Timestamp* tb = b.key->asTimestamp();
        const std::weak_ordering c =
            ta && tb && *ta != *tb ? *ta <=> *tb : core::compareKeys(*a.key, a.doc.id, *b.key, b.doc.id);
        return descending ? c > 0 : c < 0;
    });
    documents.clear();
    documents.reserve(entries.size());
    for (Entry& e : entries) {
        documents.push_back(std::move(e.doc));
    }
    return documents.size();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
    try {
        lunvik::test::ServerOptions options;
        // The rooms are seeded by one account at full speed: past its write rate and its quota.
        options.extraArgs = {"--account-commits-per-second", "0", "--account-bytes-per-second", "0",
                             "--max-account-document-bytes", "0"};
        lunvik::test::ServerProcess server(options);
        bench::seedRoom(server, "Genel", count);
        constexpr std::size_t kShort = 1000;
        bench::seedRoom(server, "Oyun", kShort);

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

        // The chat's listen: a window, the newest page first. Median of 7, each on a room nobody
        // else listens to, the short room and the long one in turns.
        auto firstPage = [&](const QString& name) {
            const auto q = db.collection(QStringLiteral("rooms/%1/messages").arg(name))
                               .orderBy(QStringLiteral("timestamp"), true);
            bool got = false;
            std::size_t docs = 0;
            const auto asked = Clock::now();
            Clock::time_point at;
            cloud::WindowedSubscription w = q.windowedSnapshots(&app, [&](const cloud::QuerySnapshot& s) {
                if (!got) {
                    got = true;
                    docs = s.size();
                    at = Clock::now();
                }
            });
            if (!spinUntil([&] { return got; })) {
                throw std::runtime_error("no first page");
            }
            w.cancel();
            settle(50ms); // its unlisten goes out, so that the next one loads the view again
            return std::make_pair(ms(at - asked), docs);
        };
        std::vector<double> shortPages;
        std::vector<double> longPages;
        std::size_t pageDocs = 0;
        for (int i = 0; i < 7; ++i) {
            shortPages.push_back(firstPage(QStringLiteral("Oyun")).first);
            const auto [took, docs] = firstPage(QStringLiteral("Genel"));
            longPages.push_back(took);
            pageDocs = docs;
        }
        const double shortPage = percentile(shortPages, 0.5);
        const double longPage = percentile(longPages, 0.5);
        std::printf(
            "listen -> first page of the window (%zu documents), median of 7: %.2f ms with %zu messages, "
            "%.2f ms with %zu\n",
            pageDocs, shortPage, kShort, longPage, count);
        std::printf("ratio first-page long/short: %.2f (goal <= 2)\n",
                    shortPage > 0 ? longPage / shortPage : 0);

        // A complete result, as a peer that asks for no window gets: the first listener of the room
        // on the server, its view loaded from storage.
        Listener cold;
        auto start = Clock::now();
        listen(cold, true);
        if (!spinUntil([&] { return cold.deliveries > 0; })) {
            throw std::runtime_error("no first result");
        }
        const double coldMs = ms(cold.first - start);
        std::printf(
            "listen without a window -> first complete result, first listener of the room: %.0f ms (%zu "
            "documents, %zu changes)\n",
            coldMs, cold.size, cold.changes);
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

        // Last, so that it moves none of the figures above (the heap it leaves, the peak); the room
        // holds the messages added above as well, a few more than the first result had.
        const Sqlite sqlite;
        const core::Query floorQuery = query.query();
        double floor = 0;
        std::size_t floorDocuments = 0;
        for (int run = 0; run < 3; ++run) {
            std::vector<core::Document> documents;
            const auto floorStart = Clock::now();
            floorDocuments = readFloor(sqlite, server.dataDir() / "documents.sqlite",
                                       floorQuery.collection.str(), floorQuery, documents);
            const double took = ms(Clock::now() - floorStart);
            floor = run == 0 ? took : std::min(floor, took);
        }
        std::printf("floor: SQLite read + JSON parse + sort of the same documents: %.0f ms (best of 3, %zu "
                    "documents)\n",
                    floor, floorDocuments);
        std::printf("ratio first-result lunvik/floor: %.2f\n", coldMs / floor);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "client_listen_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
