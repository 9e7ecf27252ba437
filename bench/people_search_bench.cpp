// The friends tab's people search with many profiles, in real widgets (offscreen unless a platform
// is set), against a local server of its own, with 1,000 and then 1,000,000 profiles in `users`,
// measured in one run: the tab opened -> its unfiltered rows painted, submitting an e-mail prefix ->
// the rows painted, and the server's anonymous resident memory (the database file's pages that its
// reads map are the kernel's cache, not the server's) after the round over that just after the restart.
// Prints figures; asserts nothing.
//
// Only a profile's owner may write it, and 100,000 sign-ups would take long, so the profiles are
// written straight into the server's storage while it is stopped, as a restore would.
//
//   lunvik_people_search_bench [profiles]      default 1000000 (the first round has 1000)
#include "bench_loop.h"
#include "bench_util.h"
#include "core/codec.h"
#include "core/random_id.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/list_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/theme.h"
#include "qt_support/task_wait.h"
#include "room_seed.h"
#include "screens/friends/friends_page.h"
#include "server/documents/store/sqlite_store.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace lunvik;
using namespace std::chrono_literals;
using bench::Clock;
using bench::ms;
using bench::percentile;

using bench::spinUntil;

std::string email(std::size_t n) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "kisi%06zu@example.test", n);
    return buffer;
}

// Profiles [from, to) as registration writes them, straight into the stopped server's storage.
void writeProfiles(const std::filesystem::path& dataDir, std::size_t from, std::size_t to) {
    server::SqliteStore store(dataDir / "documents.sqlite");
    std::uint64_t seq = store.lastSeq();
    store.beginGroup();
    for (std::size_t n = from; n < to; ++n) {
        core::Map data{
            {"email", core::Value(email(n))},
            {"displayName", core::Value("Kişi " + std::to_string(n))},
            {"photoURL", core::Value()},
            {"friends", core::Value(core::Array{})},
            {"pending", core::Value(core::Array{})},
            {"sent", core::Value(core::Array{})},
            {"tokens", core::Value(core::Array{})},
            {"createdAt", core::Value(core::Timestamp{1'765'000'000, 0})},
        };
        const std::string json = core::codec::serializeMap(data);
        store.put(core::Path::parse("users/" + core::newDocumentId()), data, json, ++seq);
    }
    store.setLastSeq(seq);
    store.commitGroup();
}

struct Round {
    double opened = 0;            // the tab shown -> its unfiltered rows painted
    std::vector<double> toResult; // submit -> the result on the list
    std::vector<double> toPaint;  // submit -> the rows painted
    double serverIdleMiB = 0;     // just after the restart
    double serverMiB = 0;         // with the tab open, after its searches
};

Round measure(const test::ServerProcess& server, std::size_t profiles) {
    services::CloudClient client(QUrl(QString::fromStdString("ws://" + server.address() + "/v1/ws")));
    test::await(client.auth().createUserWithEmailAndPassword(
        QString::fromStdString(test::uniqueEmail("viewer")), QString::fromLatin1(bench::kPassword)));
    QWidget window;
    window.resize(1000, 720);
    auto* layout = new QVBoxLayout(&window);
    auto* page = new screens::FriendsPage(client.auth(), client.database(), &window);
    layout->addWidget(page);
    window.show();
    bool changed = false;
    QObject::connect(page, &screens::FriendsPage::peopleChanged, page, [&] { changed = true; });
    const auto shown = Clock::now();
    if (!spinUntil([&] { return changed; })) {
        throw std::runtime_error("the tab never showed its first result");
    }
    window.repaint();
    Round round;
    round.opened = ms(Clock::now() - shown);
    for (int i = 0; i < 40; ++i) {
        // A prefix of ten profiles, a new one each time: every submit is a new query on the server.
        const std::size_t n = (static_cast<std::size_t>(i) * 7919) % (profiles / 10) * 10;
        const std::string e = email(n);
        const QString prefix = QString::fromStdString(e.substr(0, e.find('@') - 1));
        page->searchField()->setText(prefix);
        changed = false;
        const auto start = Clock::now();
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(page->searchField()->lineEdit(), &enter);
        if (!spinUntil([&] { return changed; })) {
            throw std::runtime_error("no result for " + prefix.toStdString());
        }
        const auto result = Clock::now();
        window.repaint();
        const auto painted = Clock::now();
        if (page->listedIds().size() != 10) {
            std::fprintf(stderr, "%s: %lld rows\n", prefix.toUtf8().constData(),
                         static_cast<long long>(page->listedIds().size()));
        }
        round.toResult.push_back(ms(result - start));
        round.toPaint.push_back(ms(painted - start));
    }
    round.serverMiB = bench::statusMiB("RssAnon", std::to_string(server.pid()));
    return round;
}

} // namespace

int main(int argc, char** argv) {
    bench::offscreenUnlessSet();
    QApplication app(argc, argv);
    ui::Theme::apply(app);
    const std::size_t large = argc > 1 ? std::stoul(argv[1]) : 1000000;
    const std::size_t small = 1000;
    try {
        test::ServerProcess server;
        std::vector<std::pair<std::size_t, Round>> rounds;
        for (const std::size_t total : {small, large}) {
            server.stop();
            const auto start = Clock::now();
            writeProfiles(server.dataDir(), rounds.empty() ? 0 : small, total);
            std::printf("wrote profiles up to %zu in %.0f ms\n", total, ms(Clock::now() - start));
            server.restart();
            const double idle = bench::statusMiB("RssAnon", std::to_string(server.pid()));
            rounds.emplace_back(total, measure(server, total));
            rounds.back().second.serverIdleMiB = idle;
        }
        for (const auto& [total, round] : rounds) {
            std::printf(
                "%zu profiles: opened -> unfiltered rows painted %.2f ms; submit -> result median %.2f "
                "ms, -> rows painted median %.2f ms, p90 %.2f ms; server anonymous RSS %.1f -> %.1f MiB "
                "(+%.1f)\n",
                total, round.opened, percentile(round.toResult, 0.5), percentile(round.toPaint, 0.5),
                percentile(round.toPaint, 0.9), round.serverIdleMiB, round.serverMiB,
                round.serverMiB - round.serverIdleMiB);
        }
        const Round& a = rounds[0].second;
        const Round& b = rounds[1].second;
        auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
        std::printf("ratio %zu/%zu profiles, opened -> unfiltered rows painted: %.2f (goal <= 1.5)\n", large,
                    small, ratio(b.opened, a.opened));
        std::printf("ratio %zu/%zu profiles, submit -> rows painted: %.2f (goal <= 1.5)\n", large, small,
                    ratio(percentile(b.toPaint, 0.5), percentile(a.toPaint, 0.5)));
        std::printf("server memory added by the tab, %zu against %zu profiles: %+.1f MiB against %+.1f MiB\n",
                    large, small, b.serverMiB - b.serverIdleMiB, a.serverMiB - a.serverIdleMiB);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "people_search_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
