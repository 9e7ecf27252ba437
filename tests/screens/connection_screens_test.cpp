// The application with the server out of reach, real widgets offscreen: account requests that end in
// a failure on the sign-in screen, the banner under every title bar while the connection is down
// (with a real server stopped and started again), and the window that ends the program even with
// the file chooser open.
#include "app/auth_gate.h"
#include "app/my_app.h"
#include "cloud/layout.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/button.h"
#include "platform/ui/connection_state.h"
#include "platform/ui/file_choosers.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/list_view.h"
#include "platform/ui/navigator.h"
#include "platform/ui/text_area.h"
#include "platform/ui/text_field.h"
#include "platform/ui/uncaught_errors.h"
#include "qt_support/settled.h"
#include "screens/accounts/auth_page.h"
#include "screens/chat/chat_page.h"
#include "screens/chat/message_list.h"
#include "screens/home/home_page.h"
#include "support/cloud_fixture.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace lunvik::screens {
namespace {

// Upper limit for a wait; qWaitFor returns as soon as its condition holds, so a passing run
// doesn't spend it. It has to stay longer than the client's own deadline for an unanswered
// handshake, or the first test gives up before the status line fills.
constexpr int kWaitMs = 30000;
const QString kPassword = QString::fromLatin1(test::kPassword.data(), qsizetype(test::kPassword.size()));

QUrl wsUrl(const QString& hostAndPort) {
    return QUrl(QStringLiteral("ws://") + hostAndPort + QStringLiteral("/v1/ws"));
}

// Null while the gate is covered by another page or shows something other than the home page, so
// it serves both as a wait condition and as the accessor afterwards.
HomePage* homeOf(app::MyApp& window) {
    auto* gate = qobject_cast<app::AuthGate*>(window.navigator()->top());
    return gate ? qobject_cast<HomePage*>(gate->child()) : nullptr;
}

class ConnectionScreensTest : public test::CloudTest {};

TEST_F(ConnectionScreensTest, AccountRequestsThatCannotReachTheServerFailInTheStatusLine) {
    // A port nothing listens on: the system refuses every connection at once.
    quint16 closedPort = 0;
    {
        // Port 0 lets the system pick a free port. The probe closes at the end of this block,
        // which leaves a number that was just free and has no listener.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    // A peer that takes the connection and never answers the WebSocket handshake.
    QTcpServer deadPeer;
    ASSERT_TRUE(deadPeer.listen(QHostAddress::LocalHost, 0));
    // Keeps the accepted sockets open, so the client sees silence and not a disconnect. Declared
    // after deadPeer and so destroyed before it: the sockets are the server's children, and one
    // deleted first leaves its parent's list instead of being deleted twice.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&deadPeer, &QTcpServer::newConnection, [&] {
        // One signal may stand for several waiting connections, so the queue is drained until it
        // returns null.
        while (QTcpSocket* socket = deadPeer.nextPendingConnection()) {
            held.emplace_back(socket);
        }
    });

    // Both failures carry the same unavailable code; the reason in parentheses is what tells a
    // refused connection from a silent one.
    const QString refused =
        QStringLiteral("❌ Hata: [lunvik_auth/unavailable] The server could not be reached "
                       "(Connection refused).");
    const QString unanswered =
        QStringLiteral("❌ Hata: [lunvik_auth/unavailable] The server could not be reached (no answer).");
    const struct {
        const char* name;
        quint16 port;
        bool registering;
        QString status;
    } cases[] = {
        {"sign-in, nothing listens", closedPort, false, refused},
        {"registration, nothing listens", closedPort, true, refused},
        {"sign-in, no handshake", deadPeer.serverPort(), false, unanswered},
        {"registration, no handshake", deadPeer.serverPort(), true, unanswered},
    };

    // All at once: each waits out the same deadline.
    struct Attempt {
        // The page is built on services that belong to the client, so the client is declared first
        // and destroyed last. Moving an Attempt moves just the pointers; the objects stay where
        // they are.
        std::unique_ptr<services::CloudClient> client;
        std::unique_ptr<AuthPage> page;
    };
    std::vector<Attempt> attempts;
    for (const auto& c : cases) {
        Attempt a;
        a.client = std::make_unique<services::CloudClient>(wsUrl(QStringLiteral("127.0.0.1:%1").arg(c.port)));
        a.page = std::make_unique<AuthPage>(a.client->auth(), a.client->database());
        a.page->show();
        a.page->emailField()->setText(QString::fromStdString(test::uniqueEmail("offline")));
        a.page->passwordField()->setText(kPassword);
        (c.registering ? a.page->registerButton() : a.page->loginButton())->click();
        attempts.push_back(std::move(a));
    }
    // A non-empty status on each page counts as an answer here. The exact texts are compared
    // below, so a wrong message fails there and not as a timeout.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const Attempt& a : attempts) {
                if (a.page->status().isEmpty()) {
                    return false;
                }
            }
            return true;
        },
        kWaitMs))
        << "an account request was never answered";
    // Attempts were pushed in the order of the cases, so index i names the same case in both.
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(attempts[i].page->status(), cases[i].status);
        EXPECT_EQ(attempts[i].page->passwordField()->text(), kPassword) << "the form keeps its text";
        EXPECT_FALSE(attempts[i].client->auth().currentUser().has_value());
    }
    // Without this, the "no answer" cases could pass although no connection had been accepted.
    EXPECT_FALSE(held.empty()) << "the silent peer was reached";
}

TEST_F(ConnectionScreensTest, TheBannerShowsWhileTheServerIsGoneAndWritesMadeMeanwhileArriveAfter) {
    // A server of its own: it is stopped and started again on the same port and data folder.
    test::ServerProcess server;
    services::CloudClient client(wsUrl(QString::fromStdString(server.address())));
    app::MyApp window(*qApp, client.auth(), client.database(), client.storage(), client.messaging());
    window.watchConnection(client.connection());
    window.resize(1000, 720);
    window.show();
    // The account is made through the client, not through the form. The gate follows the new
    // session by itself, and the next wait looks for the home page it puts up.
    const auto created = test::run(client.auth().createUserWithEmailAndPassword(
        QString::fromStdString(test::uniqueEmail("banner")), kPassword));
    ASSERT_FALSE(created.error) << *created.error;
    ASSERT_TRUE(QTest::qWaitFor([&] { return homeOf(window) != nullptr; }, kWaitMs));
    HomePage* home = homeOf(window);
    QLabel* banner = home->appBar()->connectionBanner();
    EXPECT_FALSE(banner->isVisible()) << "connected: no banner";
    EXPECT_EQ(home->appBar()->height(), ui::AppBar::kHeight);

    // Noted before the stop, to compare after the restart: the client was given a fixed address
    // and would keep trying the old port.
    const std::uint16_t port = server.port();
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible(); }, kWaitMs));
    EXPECT_EQ(banner->text(), QStringLiteral("Bağlantı yok, yeniden bağlanılıyor…"));
    // The bar grows by the banner's height, so the title row gives up none of its own.
    EXPECT_EQ(home->appBar()->height(), ui::AppBar::kHeight + ui::AppBar::kBannerHeight);
    const QString dir = QStringLiteral(LUNVIK_SCREENS_SCREENSHOT_DIR);
    QTest::qWait(100); // the bar's layout places the banner on its next pass
    EXPECT_GE(banner->geometry().top(), ui::AppBar::kHeight - ui::AppBar::kBannerHeight)
        << "under the title row";
    // QRect::bottom() is top + height - 1, so a banner flush with the bar's lower edge still lies
    // below this limit.
    EXPECT_LE(banner->geometry().bottom(), home->appBar()->height()) << "inside the bar";
    EXPECT_TRUE(window.grab().save(dir + QStringLiteral("/connection_banner_home.png")));

    // A screen opened while down has it too, and a message written now waits for the server.
    const auto rows = home->body()->findChildren<ui::ListTile*>();
    ASSERT_FALSE(rows.isEmpty());
    // The page must be pushed before click() returns, since the navigator's top is read on the
    // next line without running the event loop.
    rows[0]->click();
    auto* chat = qobject_cast<ChatPage*>(window.navigator()->top());
    ASSERT_NE(chat, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat->appBar()->connectionBanner()->isVisible(); }, kWaitMs));
    const cloud::SessionUser me = *client.auth().currentUser();
    const QString text = QStringLiteral("Bağlantı gelince gider");
    const cloud::CollectionReference messages =
        client.database().collection(QStringLiteral("rooms/") + chat->roomId() + QStringLiteral("/messages"));
    // Started, not awaited: test::run would wait here for an answer that cannot come while the
    // server is stopped.
    const auto written =
        test::start(messages.add(cloud::MessageDocument::create({{QStringLiteral("text"), text}}, me)));
    // Runs the event loop for a while, so that a write wrongly reported as done has time to show.
    QTest::qWait(300);
    EXPECT_FALSE(written->done) << "no server, no answer";
    EXPECT_TRUE(window.grab().save(dir + QStringLiteral("/connection_banner_chat.png")));

    server.restart();
    ASSERT_EQ(server.port(), port) << "the port was taken meanwhile; the client cannot find the server";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat->appBar()->connectionBanner()->isVisible(); }, kWaitMs));
    EXPECT_EQ(chat->appBar()->height(), ui::AppBar::kHeight);
    // The same write begun while the server was down; it is not issued a second time by the test.
    const auto sent = test::settled(written);
    ASSERT_TRUE(sent.value.has_value()) << sent.error.value_or("");
    // Back to the home page before reading its banner: isVisible() is false for any child of a
    // hidden page, whatever the banner's own state.
    EXPECT_TRUE(window.navigator()->pop());
    EXPECT_FALSE(home->appBar()->connectionBanner()->isVisible()) << "gone on every screen";

    // The server has it, once, as written.
    test::WsClient reader;
    // A separate connection with its own account asks the server by document id, so the first
    // client's local view cannot stand in for what was stored.
    reader.connect(server.host(), server.port());
    (void)signUpNew(reader, "reader");
    const auto stored = test::readDocument(reader, "rooms/" + chat->roomId().toStdString() + "/messages/" +
                                                       sent.value->id().toStdString());
    ASSERT_TRUE(stored.has_value());
    const boost::json::object& data = stored->at("data").as_object();
    EXPECT_EQ(test::str(data.at("text")), text.toStdString());
    EXPECT_EQ(test::str(data.at("uid")), me.uid.toStdString());
}

// A sign-in pressed after the server went away (the client had been connected) ends in the status
// line, whatever the connection was doing; once the server is back a press signs in.
TEST_F(ConnectionScreensTest, ASignInPressedAfterTheServerWentAwayEndsInTheStatusLine) {
    test::ServerProcess server;
    services::CloudClient client(wsUrl(QString::fromStdString(server.address())));
    app::MyApp window(*qApp, client.auth(), client.database(), client.storage(), client.messaging());
    window.watchConnection(client.connection());
    window.show();
    const QString email = QString::fromStdString(test::uniqueEmail("geri"));
    ASSERT_FALSE(test::run(client.auth().createUserWithEmailAndPassword(email, kPassword)).error);
    ASSERT_TRUE(QTest::qWaitFor([&] { return homeOf(window) != nullptr; }, kWaitMs));
    ASSERT_FALSE(test::run(client.auth().signOut()).error);
    auto signInPage = [&]() -> AuthPage* {
        auto* gate = qobject_cast<app::AuthGate*>(window.navigator()->top());
        return gate ? qobject_cast<AuthPage*>(gate->child()) : nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return signInPage() != nullptr; }, kWaitMs));
    AuthPage* page = signInPage();
    page->emailField()->setText(email);
    page->passwordField()->setText(kPassword);

    ASSERT_EQ(server.stop(), 0);
    // Pressed once the client has tried to reconnect for a while, with the banner up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.connection().isDown(); }, kWaitMs));
    QTest::qWait(4000);
    for (int press = 0; press < 3; ++press) {
        page->loginButton()->click();
        QTest::qWait(200);
    }
    // Every account request ends within its deadline (10 s); a little more for the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->status().startsWith(QStringLiteral("❌ Hata: ")); }, 15000))
        << "the status line says \"" << page->status().toStdString() << "\"";

    server.restart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !client.connection().isDown(); }, kWaitMs));
    page->loginButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return homeOf(window) != nullptr; }, kWaitMs))
        << "a press once the server was back did not sign in: " << page->status().toStdString();
}

// Messages written while the server is away show in the order they were written, before the server
// has them and after.
TEST_F(ConnectionScreensTest, MessagesWrittenOfflineKeepTheOrderTheyWereWrittenIn) {
    test::ServerProcess server;
    services::CloudClient client(wsUrl(QString::fromStdString(server.address())));
    app::MyApp window(*qApp, client.auth(), client.database(), client.storage(), client.messaging());
    window.watchConnection(client.connection());
    window.resize(900, 700);
    window.show();
    ASSERT_FALSE(test::run(client.auth().createUserWithEmailAndPassword(
                               QString::fromStdString(test::uniqueEmail("sira")), kPassword))
                     .error);
    ASSERT_TRUE(QTest::qWaitFor([&] { return homeOf(window) != nullptr; }, kWaitMs));
    homeOf(window)->body()->findChildren<ui::ListTile*>().at(1)->click();
    auto* chat = qobject_cast<ChatPage*>(window.navigator()->top());
    ASSERT_NE(chat, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat->messageView()->isVisibleTo(chat); }, kWaitMs));

    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.connection().isDown(); }, kWaitMs));
    const std::vector<QString> written{QStringLiteral("birinci"), QStringLiteral("ikinci"),
                                       QStringLiteral("üçüncü")};
    // The composer keeps each text until the server has it: the next one is written over it.
    for (std::size_t i = 0; i < written.size(); ++i) {
        chat->composer()->setText(written[i]);
        QTest::keyClick(chat->composer()->editor(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return chat->messages().count() == static_cast<int>(i + 1); }));
    }
    // Newest first: the rows from the bottom up read the texts backwards.
    auto shown = [&] {
        std::vector<QString> texts;
        for (int i = chat->messages().count() - 1; i >= 0; --i) {
            texts.push_back(
                cloud::MessageDocument::read(*chat->messages().at(i).data).text.value_or(QString()));
        }
        return texts;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown().size() == written.size(); }, kWaitMs));
    EXPECT_EQ(shown(), written) << "pending";
    EXPECT_TRUE(window.grab().save(QStringLiteral(LUNVIK_SCREENS_SCREENSHOT_DIR) +
                                   QStringLiteral("/chat_offline_order.png")));

    server.restart();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < chat->messages().count(); ++i) {
                if (!cloud::MessageDocument::read(*chat->messages().at(i).data).timestamp) {
                    return false;
                }
            }
            return chat->messages().count() == static_cast<int>(written.size());
        },
        kWaitMs));
    EXPECT_EQ(shown(), written) << "confirmed";
}

TEST_F(ConnectionScreensTest, ClosingTheWindowEndsTheProgramWhileTheFileChooserIsOpen) {
    services::CloudClient client(wsUrl(QString::fromStdString(address())));
    app::MyApp window(*qApp, client.auth(), client.database(), client.storage(), client.messaging());
    window.show();
    bool answered = false;
    // Starts at 1 so that the 0 expected at the end can come only from the chooser's answer.
    std::size_t chosen = 1;
    // A coroutine lambda reads its captures from the closure object, not from its own frame. It is
    // therefore a named local that outlives the suspended coroutine, not a temporary.
    auto choose = [&]() -> QCoro::Task<void> {
        const std::vector<ui::ChosenFile> files = co_await ui::chooseFiles();
        chosen = files.size();
        answered = true;
    };
    ui::spawn(choose());
    // Becomes null by itself when the dialog is deleted, which lets the check after the loop
    // accept either a deleted or a hidden chooser.
    QPointer<QFileDialog> chooser;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // chooseFiles hands out no pointer to its dialog, so it is looked for among the
            // top-level widgets.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) {
                    chooser = dialog;
                }
            }
            return !chooser.isNull();
        },
        kWaitMs));

    // The person closes the window; the program's loop must end by itself.
    bool hung = false;
    // Fires once exec() is running. A close before that would ask a loop to quit that has not
    // started yet.
    QTimer::singleShot(0, &window, [&] { window.close(); });
    QTimer::singleShot(20000, qApp, [&] {
        hung = true;
        QCoreApplication::exit(99);
    });
    // Returns 0 when the closed window ends the program, and 99 when the time limit had to.
    const int code = QApplication::exec();
    EXPECT_FALSE(hung) << "the program was still running 20 s after its window closed";
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(chooser.isNull() || !chooser->isVisible()) << "the chooser went with the program";
    // The loop has already ended; these few events let the coroutine waiting on the chooser resume
    // and set its results.
    QTest::qWait(50);
    EXPECT_TRUE(answered) << "the chooser answered its caller";
    EXPECT_EQ(chosen, 0u) << "as cancelled";
}

} // namespace
} // namespace lunvik::screens
