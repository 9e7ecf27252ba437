// Lunvik Chat's chat screen with long rooms, in real widgets (offscreen unless a platform is set),
// against a local server of its own. Everything is measured in one run:
//   - open the room -> first painted frame with the newest messages, and how long after the database
//     client's first complete result it came;
//   - wheel scrolling through the room: layout and paint time of each frame (p50, p99, max);
//   - one new message arriving while the room is open -> its row painted: the UI thread's CPU time,
//     for a short room and for the long one;
//   - resident memory with the long room open.
// Prints figures; asserts nothing.
//
//   - resident memory after scrolling up 2,000 messages in each room (the short one to its top);
//   - how often scrolling reached the loaded top and waited for the next page, and for how long;
//   - a room holding a message of one 1 MB word and one of 78,000 links: each frame with those
//     bubbles in view, layout + paint.
//
//   lunvik_chat_bench [messages]      default 1000000 (the short room has 1000)
#include "bench_loop.h"
#include "bench_util.h"
#include "cloud/layout.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/list_view.h"
#include "platform/ui/navigator.h"
#include "platform/ui/theme.h"
#include "qt_support/task_wait.h"
#include "room_seed.h"
#include "screens/chat/chat_page.h"
#include "screens/chat/message_list.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace lunvik;
using bench::Clock;
using namespace std::chrono_literals;

// The calling thread's CPU time in ms.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

using bench::ms;
using bench::percentile;
using bench::statusMiB;
using test::await;
using test::settle;

using bench::spinUntil;

// Notes when the list's viewport has been painted: a zero timer posted from its paint event fires
// once that paint has returned to the event loop.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* viewport) { viewport->installEventFilter(this); }
    int paints = 0;
    Clock::time_point lastPainted;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            QTimer::singleShot(0, this, [this] {
                ++paints;
                lastPainted = Clock::now();
            });
        }
        return false;
    }
};

struct Opened {
    screens::ChatPage* page = nullptr;
    double toResult = 0;      // push -> the database client's first complete result
    double resultToFrame = 0; // that result -> the first painted frame with it
};

Opened openRoom(ui::Navigator& window, services::CloudClient& client, const QString& room,
                std::size_t expected) {
    Opened o;
    auto* page = new screens::ChatPage(client.auth(), client.database(), client.storage(), room);
    o.page = page;
    PaintWatch watch(page->messageView()->viewport());
    Clock::time_point result;
    Clock::time_point applied;
    bool haveResult = false;
    // Both only for this call: they capture its locals.
    const QMetaObject::Connection onResult =
        QObject::connect(page, &screens::ChatPage::resultReceived, page, [&] {
            if (!haveResult) {
                haveResult = true;
                result = Clock::now();
            }
        });
    const QMetaObject::Connection onApplied =
        QObject::connect(page, &screens::ChatPage::messagesChanged, page, [&] {
            if (applied == Clock::time_point{}) {
                applied = Clock::now();
            }
        });
    const auto start = Clock::now();
    window.push(page);
    const bool shown = spinUntil(
        [&] { return haveResult && applied != Clock::time_point{} && watch.lastPainted > applied; });
    QObject::disconnect(onResult);
    QObject::disconnect(onApplied);
    if (!shown) {
        throw std::runtime_error("the room never showed");
    }
    // The newest page: the whole room only when it is that short.
    if (static_cast<std::size_t>(page->messages().count()) > expected) {
        std::fprintf(stderr, "room %s: %d messages, more than the %zu it has\n", room.toUtf8().constData(),
                     page->messages().count(), expected);
    }
    o.toResult = ms(result - start);
    o.resultToFrame = ms(watch.lastPainted - result);
    return o;
}

struct Scrolled {
    std::vector<double> frames; // layout + paint of each wheel notch
    int waits = 0;              // notches that found the loaded top with older messages still to come
    std::vector<double> waited; // how long each of those waited for the next page
};

// Wheel notches upwards (towards older messages), each laid out and painted at once; stops early
// once the list holds `rows` rows, when given.
Scrolled scrollFrames(screens::ChatPage* page, int frames, int rows = 0) {
    ui::ListView* list = page->messageView();
    QWidget* viewport = list->viewport();
    const QPoint at(viewport->width() / 2, viewport->height() / 2);
    Scrolled out;
    std::vector<double>& times = out.frames;
    times.reserve(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames && (rows == 0 || list->count() < rows); ++i) {
        // At the loaded top with more to come: the person waits for the page.
        if (list->realizedRange().second == list->count() - 1 && page->hasOlderMessages()) {
            ++out.waits;
            const int held = list->count();
            const auto began = Clock::now();
            (void)spinUntil([&] { return list->count() > held || !page->hasOlderMessages(); });
            out.waited.push_back(ms(Clock::now() - began));
        }
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        const auto t0 = Clock::now();
        QApplication::sendEvent(viewport, &wheel);
        viewport->repaint();
        times.push_back(ms(Clock::now() - t0));
        if (i % 16 == 0) {
            QCoreApplication::processEvents(); // what a real frame's loop would run between frames
        }
    }
    return out;
}

struct Arrival {
    double cpu = 0;  // UI thread CPU from sending to the row painted
    double wall = 0; // the database client's result -> the row painted
};

// An open room that another person (a plain protocol client) adds messages to.
class Arrivals {
public:
    Arrivals(screens::ChatPage* page, std::string room)
        : _page(page), _room(std::move(room)), _watch(page->messageView()->viewport()) {
        _onResult = QObject::connect(page, &screens::ChatPage::resultReceived, page,
                                     [this] { _result = Clock::now(); });
    }
    ~Arrivals() { QObject::disconnect(_onResult); }
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;

    // One new message, from the commit to its row painted.
    void measureOne(test::WsClient& sender, const test::Account& account) {
        settle(60ms); // the marks of the last one pass first
        const int before = _page->messages().count();
        const double cpu0 = threadCpuMs();
        const auto reply =
            sender.commit(test::uniqueBatchId(), {bench::messageWrite(account, _room, 1'000'000 + _n++)});
        if (!test::errorCode(reply).empty()) {
            throw std::runtime_error("the new message was refused: " + test::toText(reply));
        }
        const int paintsBefore = _watch.paints;
        if (!spinUntil([&] {
                return _page->messages().count() > before && _watch.paints > paintsBefore &&
                       _watch.lastPainted > _result;
            })) {
            throw std::runtime_error("the new message never showed");
        }
        cpu.push_back(threadCpuMs() - cpu0);
        wall.push_back(ms(_watch.lastPainted - _result));
    }

    std::vector<double> cpu;  // the UI thread's CPU from the commit to the row painted
    std::vector<double> wall; // the database client's result -> the row painted

private:
    screens::ChatPage* _page;
    std::string _room;
    PaintWatch _watch;
    Clock::time_point _result;
    QMetaObject::Connection _onResult;
    int _n = 0;
};

} // namespace

int main(int argc, char** argv) {
    bench::offscreenUnlessSet();
    QApplication app(argc, argv);
    ui::Theme::apply(app);
    std::size_t longCount = 1000000;
    if (argc > 1) {
        const std::string_view given = argv[1];
        std::size_t parsed = 0;
        const auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), parsed);
        if (given == "--help" || ec != std::errc{} || end != given.data() + given.size() || parsed == 0) {
            std::fprintf(given == "--help" ? stdout : stderr,
                         "usage: lunvik_chat_bench [messages]   (the long room's, default 1000000)\n");
            return given == "--help" ? 0 : 2;
        }
        longCount = parsed;
    }
    const std::size_t shortCount = 1000;
    try {
        test::ServerOptions options;
        // The rooms are seeded by one account at full speed: past its write rate and its quota.
        options.extraArgs = {"--account-commits-per-second", "0", "--account-bytes-per-second", "0",
                             "--max-account-document-bytes", "0"};
        test::ServerProcess server(options);
        bench::seedRoom(server, "Oyun", shortCount);
        bench::seedRoom(server, "Genel", longCount);

        services::CloudClient client(QUrl(QString::fromStdString("ws://" + server.address() + "/v1/ws")));
        await(client.auth().createUserWithEmailAndPassword(
            QString::fromStdString(test::uniqueEmail("reader")), QString::fromLatin1(bench::kPassword)));
        test::WsClient sender;
        sender.connect(server.host(), server.port());
        const test::Account other = sender.signUp(test::uniqueEmail("sender"), bench::kPassword);

        ui::Navigator window;
        ui::Navigator shortWindow; // the short room stays open beside the long one
        for (ui::Navigator* w : {&window, &shortWindow}) {
            w->resize(1000, 720);
            w->push(new QWidget);
            w->show();
        }
        settle();
        const double rssBefore = statusMiB("VmRSS");

        const Opened shortRoom = openRoom(shortWindow, client, QStringLiteral("Oyun"), shortCount);
        std::printf("short room (%zu): open -> first result %.0f ms, -> first painted frame +%.1f ms\n",
                    shortCount, shortRoom.toResult, shortRoom.resultToFrame);
        const Opened longRoom = openRoom(window, client, QStringLiteral("Genel"), longCount);
        std::printf("long room (%zu): open -> database client's first complete result %.0f ms\n", longCount,
                    longRoom.toResult);
        std::printf(
            "long room: first complete result -> first painted frame with the newest messages: %.1f ms "
            "(goal <= 100)\n",
            longRoom.resultToFrame);
        settle(500ms); // the rows in view are marked seen; let those writes pass
        const double rssOpen = statusMiB("VmRSS");

        // Taken in turns, so that both rooms see the same machine.
        constexpr int kArrivals = 60;
        Arrivals inShort(shortRoom.page, "Oyun");
        Arrivals inLong(longRoom.page, "Genel");
        for (int i = 0; i < kArrivals; ++i) {
            inShort.measureOne(sender, other);
            inLong.measureOne(sender, other);
        }
        const double shortCpu = percentile(inShort.cpu, 0.5);
        const double longCpu = percentile(inLong.cpu, 0.5);
        std::printf(
            "new message -> its row painted, UI thread CPU (median of %d): %.3f ms with %zu messages, "
            "%.3f ms with %zu; ratio %.2f (goal <= 1.2)\n",
            kArrivals, shortCpu, shortCount, longCpu, longCount, shortCpu > 0 ? longCpu / shortCpu : 0.0);
        std::printf(
            "new message: database client's result -> row painted (median): %.3f ms short, %.3f ms long\n",
            percentile(inShort.wall, 0.5), percentile(inLong.wall, 0.5));

        std::printf(
            "ratio open-1m/open-1k: %.2f (open -> first painted frame, %.0f against %.0f ms; goal <= 1.5)\n",
            (longRoom.toResult + longRoom.resultToFrame) / (shortRoom.toResult + shortRoom.resultToFrame),
            longRoom.toResult + longRoom.resultToFrame, shortRoom.toResult + shortRoom.resultToFrame);

        // Up 2,000 messages in each room (the short one has fewer: to its top), then memory.
        (void)scrollFrames(shortRoom.page, 20000, 2100);
        settle(300ms);
        const double rssShortScrolled = statusMiB("VmRSS");
        const Scrolled up = scrollFrames(longRoom.page, 20000, 2100);
        settle(300ms);
        const double rssLongScrolled = statusMiB("VmRSS");
        std::printf("after scrolling up 2,000 messages: %d rows in the long room, %d in the short; resident "
                    "%.1f MiB with both (%.1f MiB with the short one scrolled alone): growth %.1f against "
                    "%.1f MiB over opening\n",
                    longRoom.page->messageView()->count(), shortRoom.page->messageView()->count(),
                    rssLongScrolled, rssShortScrolled, rssLongScrolled - rssOpen, rssShortScrolled - rssOpen);
        std::printf("scrolling up 2,000: reached the loaded top and waited %d times (%.0f ms median, %.0f ms "
                    "longest) in %zu notches\n",
                    up.waits, percentile(up.waited, 0.5), percentile(up.waited, 1.0), up.frames.size());

        const Scrolled wheel = scrollFrames(longRoom.page, 1500);
        const std::vector<double>& frames = wheel.frames;
        std::printf(
            "wheel scrolling, %zu frames of 60 px: layout+paint p50 %.2f ms, p99 %.2f ms (goal <= 8), "
            "max %.2f ms; reached the loaded top and waited %d times (%.0f ms median)\n",
            frames.size(), percentile(frames, 0.5), percentile(frames, 0.99), percentile(frames, 1.0),
            wheel.waits, percentile(wheel.waited, 0.5));

        // Two messages as large as the server stores, in a room of their own, in view.
        {
            const cloud::SessionUser me = *client.auth().currentUser();
            const cloud::CollectionReference messages(&client.database(),
                                                      cloud::paths::messages(QStringLiteral("Arkadaşlar")));
            QString links;
            links.reserve(78000 * 12);
            for (int i = 0; i < 78000; ++i) {
                links += QStringLiteral("http://a.bc ");
            }
            for (const QString& text : {QString(1'000'000, QLatin1Char('x')), links}) {
                await(messages.add(cloud::MessageDocument::create({{QStringLiteral("text"), text}}, me)));
            }
            ui::Navigator bigWindow;
            bigWindow.resize(1000, 720);
            bigWindow.push(new QWidget);
            bigWindow.show();
            settle();
            const Opened big = openRoom(bigWindow, client, QStringLiteral("Arkadaşlar"), 2);
            ui::ListView* list = big.page->messageView();
            std::vector<double> frames;
            for (int i = 0; i < 400; ++i) {
                const auto t0 = Clock::now();
                list->scrollBy(i % 20 < 10 ? 40 : -40); // up and down over the two bubbles
                list->viewport()->repaint();
                frames.push_back(ms(Clock::now() - t0));
                if (i % 16 == 0) {
                    QCoreApplication::processEvents();
                }
            }
            std::printf(
                "room with a 1 MB word and 78,000 links: open -> first painted frame %.1f ms; frames "
                "with them in view, layout+paint p50 %.2f ms, p99 %.2f ms (goal <= 16), max %.2f ms\n",
                big.toResult + big.resultToFrame, percentile(frames, 0.5), percentile(frames, 0.99),
                percentile(frames, 1.0));
            bigWindow.pop();
            settle();
        }

        std::printf(
            "resident memory: %.1f MiB before opening, %.1f MiB with the long room open (goal <= 250), "
            "%.1f MiB after scrolling; peak %.1f MiB\n",
            rssBefore, rssOpen, statusMiB("VmRSS"), statusMiB("VmHWM"));
        window.pop();
        shortWindow.pop();
        settle();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
