// The friends tab's people search with many profiles, in real widgets (offscreen unless a platform
// is set), against a local server of its own: submitting an e-mail prefix -> the rows painted, with
// 1,000 and then 100,000 profiles in `users`, measured in one run. Prints figures; asserts nothing.
//
// Only a profile's owner may write it, and 100,000 sign-ups would take long, so the profiles are
// written straight into the server's storage while it is stopped, as a restore would.
//
//   lunvik_people_search_bench [profiles]      default 100000 (the first round has 1000)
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
#include "server/store.h"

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
    server::Store store(dataDir / "documents.sqlite");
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
    std::vector<double> toResult; // submit -> the result on the list
    std::vector<double> toPaint;  // submit -> the rows painted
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
    if (!spinUntil([&] { return changed; })) {
        throw std::runtime_error("the tab never showed its first result");
    }

    Round round;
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
    return round;
}

} // namespace

int main(int argc, char** argv) {
    bench::offscreenUnlessSet();
    QApplication app(argc, argv);
    ui::Theme::apply(app);
    const std::size_t large = argc > 1 ? std::stoul(argv[1]) : 100000;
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
            rounds.emplace_back(total, measure(server, total));
        }
        for (const auto& [total, round] : rounds) {
            std::printf("%zu profiles: submit -> result median %.2f ms, -> rows painted median %.2f ms, p90 "
                        "%.2f ms\n",
                        total, percentile(round.toResult, 0.5), percentile(round.toPaint, 0.5),
                        percentile(round.toPaint, 0.9));
        }
        const double first = percentile(rounds[0].second.toPaint, 0.5);
        const double second = percentile(rounds[1].second.toPaint, 0.5);
        std::printf("ratio %zu/%zu profiles, submit -> rows painted: %.2f (goal <= 2)\n", large, small,
                    first > 0 ? second / first : 0.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "people_search_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
