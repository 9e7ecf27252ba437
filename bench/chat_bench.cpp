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
//   lunvik_chat_bench [messages]      default 100000 (the short room has 1000)
#include "cloud/layout.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/list_view.h"
#include "platform/ui/navigator.h"
#include "platform/ui/theme.h"
#include "room_seed.h"
#include "screens/chat/chat_page.h"
#include "screens/chat/message_list.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace lunvik;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The calling thread's CPU time in ms.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double statusMiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
        }
    }
    return -1;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 120s) {
    QDeadlineTimer deadline(timeout);
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void settle(std::chrono::milliseconds period = 300ms) {
    QDeadlineTimer deadline(period);
    (void)spinUntil([&] { return deadline.hasExpired(); });
}

template <typename T> QCoro::Task<void> runTask(QCoro::Task<T> task, bool* done, std::string* error) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        *error = e.what();
    }
    *done = true;
}

template <typename T> void await(QCoro::Task<T> task) {
    bool done = false;
    std::string error;
    (void)runTask(std::move(task), &done, &error);
    if (!spinUntil([&] { return done; })) {
        throw std::runtime_error("timed out");
    }
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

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
    auto* page = new screens::ChatPage(client.auth(), client.database(), room);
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
    if (static_cast<std::size_t>(page->messages().count()) != expected) {
        std::fprintf(stderr, "room %s: %d messages, expected %zu\n", room.toUtf8().constData(),
                     page->messages().count(), expected);
    }
    o.toResult = ms(result - start);
    o.resultToFrame = ms(watch.lastPainted - result);
    return o;
}

// Wheel notches upwards (towards older messages), each laid out and painted at once.
std::vector<double> scrollFrames(screens::ChatPage* page, int frames) {
    ui::ListView* list = page->messageView();
    QWidget* viewport = list->viewport();
    const QPoint at(viewport->width() / 2, viewport->height() / 2);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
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
    return times;
}

struct Arrival {
    double cpu = 0;  // UI thread CPU from sending to the row painted
    double wall = 0; // the database client's result -> the row painted
};

// Another person (a plain protocol client) adds a message; the open room shows it.
std::vector<Arrival> newMessages(screens::ChatPage* page, test::WsClient& sender,
                                 const test::Account& account, const std::string& room, int count) {
    PaintWatch watch(page->messageView()->viewport());
    Clock::time_point result;
    const QMetaObject::Connection onResult =
        QObject::connect(page, &screens::ChatPage::resultReceived, page, [&] { result = Clock::now(); });
    std::vector<Arrival> out;
    for (int i = 0; i < count; ++i) {
        settle(60ms);
        const int before = page->messages().count();
        const double cpu0 = threadCpuMs();
        const auto reply =
            sender.commit(test::uniqueBatchId(), {bench::messageWrite(account, room, 1'000'000 + i)});
        if (!test::errorCode(reply).empty()) {
            throw std::runtime_error("the new message was refused: " + test::toText(reply));
        }
        const int paintsBefore = watch.paints;
        if (!spinUntil([&] {
                return page->messages().count() > before && watch.paints > paintsBefore &&
                       watch.lastPainted > result;
            })) {
            QObject::disconnect(onResult);
            throw std::runtime_error("the new message never showed");
        }
        const double cpu = threadCpuMs() - cpu0;
        out.push_back({cpu, ms(watch.lastPainted - result)});
    }
    QObject::disconnect(onResult);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ui::Theme::apply(app);
    const std::size_t longCount = argc > 1 ? std::stoul(argv[1]) : 100000;
    const std::size_t shortCount = 1000;
    try {
        test::ServerProcess server;
        bench::seedRoom(server, "Oyun", shortCount);
        bench::seedRoom(server, "Genel", longCount);

        services::CloudClient client(QUrl(QString::fromStdString("ws://" + server.address() + "/v1/ws")));
        await(client.auth().createUserWithEmailAndPassword(
            QString::fromStdString(test::uniqueEmail("reader")), QString::fromLatin1(bench::kPassword)));
        test::WsClient sender;
        sender.connect(server.host(), server.port());
        const test::Account other = sender.signUp(test::uniqueEmail("sender"), bench::kPassword);

        ui::Navigator window;
        window.resize(1000, 720);
        window.push(new QWidget);
        window.show();
        settle();
        const double rssBefore = statusMiB("VmRSS");

        std::vector<Arrival> shortArrivals;
        {
            const Opened shortRoom = openRoom(window, client, QStringLiteral("Oyun"), shortCount);
            std::printf("short room (%zu): open -> first result %.0f ms, -> first painted frame +%.1f ms\n",
                        shortCount, shortRoom.toResult, shortRoom.resultToFrame);
            settle(500ms); // the rows in view are marked seen; let those writes pass
            shortArrivals = newMessages(shortRoom.page, sender, other, "Oyun", 40);
            window.pop();
            settle();
        }

        const Opened longRoom = openRoom(window, client, QStringLiteral("Genel"), longCount);
        std::printf("long room (%zu): open -> database client's first complete result %.0f ms\n", longCount,
                    longRoom.toResult);
        std::printf(
            "long room: first complete result -> first painted frame with the newest messages: %.1f ms "
            "(goal <= 100)\n",
            longRoom.resultToFrame);
        settle(500ms);
        const double rssOpen = statusMiB("VmRSS");

        const std::vector<Arrival> longArrivals = newMessages(longRoom.page, sender, other, "Genel", 40);
        auto cpuOf = [](const std::vector<Arrival>& v) {
            std::vector<double> c;
            for (const Arrival& a : v) {
                c.push_back(a.cpu);
            }
            return c;
        };
        auto wallOf = [](const std::vector<Arrival>& v) {
            std::vector<double> c;
            for (const Arrival& a : v) {
                c.push_back(a.wall);
            }
            return c;
        };
        const double shortCpu = percentile(cpuOf(shortArrivals), 0.5);
        const double longCpu = percentile(cpuOf(longArrivals), 0.5);
        std::printf(
            "new message -> its row painted, UI thread CPU (median of 40): %.3f ms with %zu messages, "
            "%.3f ms with %zu; ratio %.2f (goal <= 1.2)\n",
            shortCpu, shortCount, longCpu, longCount, shortCpu > 0 ? longCpu / shortCpu : 0.0);
        std::printf(
            "new message: database client's result -> row painted (median): %.3f ms short, %.3f ms long\n",
            percentile(wallOf(shortArrivals), 0.5), percentile(wallOf(longArrivals), 0.5));

        const std::vector<double> frames = scrollFrames(longRoom.page, 1500);
        std::printf(
            "wheel scrolling, %zu frames of 60 px: layout+paint p50 %.2f ms, p99 %.2f ms (goal <= 8), "
            "max %.2f ms\n",
            frames.size(), percentile(frames, 0.5), percentile(frames, 0.99), percentile(frames, 1.0));

        std::printf(
            "resident memory: %.1f MiB before opening, %.1f MiB with the long room open (goal <= 250), "
            "%.1f MiB after scrolling; peak %.1f MiB\n",
            rssBefore, rssOpen, statusMiB("VmRSS"), statusMiB("VmHWM"));
        window.pop();
        settle();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
