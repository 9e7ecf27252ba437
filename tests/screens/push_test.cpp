// Push messages in the application: the device's token in the profile, notices over whatever screen
// is on top, messages that waited for a program that was not running, and the friend-request notice.
// Real windows offscreen, real clients, a real lunvik-cloud and its admin route.
#include "app/auth_gate.h"
#include "app/my_app.h"
#include "cloud/database.h"
#include "cloud/layout.h"
#include "cloud/messaging.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/button.h"
#include "platform/ui/navigator.h"
#include "platform/ui/notices.h"
#include "platform/ui/snack_bar.h"
#include "platform/ui/text_field.h"
#include "qt_support/task_wait.h"
#include "screens/accounts/auth_page.h"
#include "screens/chat/chat_page.h"
#include "screens/home/home_page.h"
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <boost/json.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace lunvik::screens {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::settle;
using test::spinUntil;
namespace json = boost::json;

// A ceiling for spinUntil where a push has to travel from the admin route to a window. Checks that
// nothing arrives cannot poll for a condition, so they use settle with a fixed time instead.
constexpr auto kNoticeWait = 20s;

// One person's program: its client (with its own push installation folder) and its window.
struct Program {
    // Declared before the window because members are destroyed in reverse order: the window, built
    // from this client's services, then goes first.
    std::unique_ptr<services::CloudClient> client;
    std::unique_ptr<app::MyApp> window;
    // Filled by the lambda that start connects. start does not clear it, so a program started
    // twice in one test keeps counting across both runs.
    std::vector<QString> notices; // every notice shown in the window, in order

    cloud::AuthService& auth() const { return client->auth(); }
    cloud::DatabaseService& db() const { return client->database(); }

    // Searches the window's object tree by type, so it is null while the splash is still up. The
    // window itself must exist.
    [[nodiscard]] app::AuthGate* gate() const { return window->findChild<app::AuthGate*>(); }
    // Null both without a gate and while the gate shows something else, such as the sign-in form.
    // That lets tests wait for sign-in with != nullptr and for sign-out with == nullptr.
    [[nodiscard]] HomePage* home() const {
        app::AuthGate* g = gate();
        return g ? qobject_cast<HomePage*>(g->child()) : nullptr;
    }
    [[nodiscard]] QString token() const { return await(client->messaging().getToken()).value_or(QString()); }
};

// A missing part is left out of the object instead of being sent as null or "". For example
// (nullopt, "yalnız gövde") gives an object with the single key "body", which is how the tests
// reach the window's fallback texts.
json::object notificationOf(std::optional<const char*> title, std::optional<const char*> body) {
    json::object n;
    if (title) {
        n["title"] = *title;
    }
    if (body) {
        n["body"] = *body;
    }
    return n;
}

class PushTest : public test::CloudTest {
protected:
    static QUrl url() { return QUrl(QString::fromStdString("ws://" + address() + "/v1/ws")); }

    // Both windows go before either client, because the windows were built on the clients'
    // services. The pause between lets the event loop finish what the windows left behind, and the
    // base fixture ends last, when no client is left.
    void TearDown() override {
        for (Program* p : {&_a, &_b}) {
            p->window.reset();
        }
        settle(50ms);
        for (Program* p : {&_a, &_b}) {
            p->client.reset();
        }
        test::CloudTest::TearDown();
    }

    // Starts the program on `folder`'s installation and waits for the sign-in gate.
    static void start(Program& p, const QString& folder) {
        // The folder decides the push installation: the same folder gives the same token on a
        // later start, a different folder gives another one. The tests on restarting and on two
        // programs depend on this.
        p.client = std::make_unique<services::CloudClient>(url(), folder);
        p.window = std::make_unique<app::MyApp>(*qApp, p.client->auth(), p.client->database(),
                                                p.client->storage(), p.client->messaging());
        p.window->show();
        // ASSERT macros return from the current function and so need one returning void. That is
        // why start returns nothing, while signUp, which returns a value, uses EXPECT.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(p.window.get()));
        ui::Notices* notices = ui::Notices::of(p.window.get());
        ASSERT_NE(notices, nullptr);
        // Connected before the wait for the gate, so that an early notice is recorded too. With
        // notices as the context object the connection ends together with the window, while p is a
        // fixture member that outlives it.
        QObject::connect(notices, &ui::Notices::noticeShown, notices,
                         [&p](const QString& text) { p.notices.push_back(text); });
        ASSERT_TRUE(spinUntil([&] { return p.gate() != nullptr; }));
    }

    // A new account, signed in through the service; waits for the home screen.
    static cloud::SessionUser signUp(Program& p, const char* prefix,
                                     std::optional<QString> displayName = {}) {
        const QString email = QString::fromStdString(test::uniqueEmail(prefix));
        await(p.auth().createUserWithEmailAndPassword(email, QString::fromLatin1(test::kPassword.data())));
        // Creation takes only e-mail and password, so the name needs a second request. The user is
        // read after it, and the friend-request test passes that displayName on into the asker's
        // profile.
        if (displayName) {
            await(p.auth().updateDisplayName(*displayName));
        }
        EXPECT_TRUE(spinUntil([&] { return p.home() != nullptr; }));
        return *p.auth().currentUser();
    }

    // `tokens` of users/{uid} as the server has it, once it holds `expected` (else as last seen).
    static QStringList tokensOf(Program& p, const QString& uid, const QStringList& expected) {
        // The callback writes into this local by reference. The subscription is declared last and
        // so is destroyed first on return, before the context and the list it fills.
        QStringList tokens;
        QObject context;
        cloud::Subscription sub = p.db()
                                      .collection(QStringLiteral("users"))
                                      .snapshots(&context, [&](const cloud::QuerySnapshot& s) {
                                          for (const cloud::DocumentSnapshot& doc : s.docs()) {
                                              // A seq of 0 marks a document the server has not
                                              // confirmed yet. Skipping it keeps a merely local
                                              // write from passing for the server's state.
                                              if (doc.id() == uid && doc.seq() != 0) {
                                                  tokens = cloud::UserDocument::read(doc.data()).tokens;
                                              }
                                          }
                                      });
        (void)spinUntil([&] { return tokens == expected; }, 10s);
        return tokens;
    }

    // Sends through the admin route and returns its answer ({"delivered", "queued", ...}).
    static json::object push(json::object body) {
        const auto reply = test::sendAdminPush(server(), json::serialize(body));
        EXPECT_EQ(reply.status, 200) << reply.body;
        // A body that is not a JSON object gives an empty object. Callers that read a key with
        // at() then get an exception, so a bad answer cannot pass as a count.
        try {
            return json::parse(reply.body).as_object();
        } catch (const std::exception&) {
            return {};
        }
    }
    static json::object pushTo(const QString& token, json::object message = {}) {
        // Replaces whatever "tokens" the message held with an array of this one token, so the
        // "delivered" and "queued" counts in the answer can be compared with 1.
        message["tokens"] = json::array{json::value(token.toStdString())};
        return push(std::move(message));
    }

    // The folders come before the programs so that they are removed after them; a client still
    // running would otherwise lose its installation folder.
    QTemporaryDir _folderA;
    QTemporaryDir _folderB;
    Program _a;
    Program _b;
};

TEST_F(PushTest, NoticesShowEachMessageInTurnWithItsText) {
    start(_a, _folderA.path());
    const cloud::SessionUser me = signUp(_a, "notices");
    const QString token = _a.token();
    ASSERT_FALSE(token.isEmpty());
    ASSERT_EQ(tokensOf(_a, me.uid, {token}), QStringList{token});

    struct Case {
        const char* name;
        std::optional<json::object> notification;
        QString notice;
    };
    // The title decides the text. Without one the notice is the fixed "Yeni mesaj" and a body is
    // dropped; with a title but no body the separator stays, giving "Başlık: " with its trailing
    // space.
    const std::vector<Case> cases = {
        {"no notification", std::nullopt, QStringLiteral("Yeni mesaj")},
        {"a body without a title", notificationOf(std::nullopt, "yalnız gövde"),
         QStringLiteral("Yeni mesaj")},
        {"a title without a body", notificationOf("Başlık", std::nullopt), QStringLiteral("Başlık: ")},
        {"a title and a body", notificationOf("Başlık", "Gövde ✅"), QStringLiteral("Başlık: Gövde ✅")},
    };
    for (const Case& c : cases) {
        json::object message{{"data", {{"case", c.name}}}};
        if (c.notification) {
            message["notification"] = *c.notification;
        }
        // "delivered" equal to 1 means the message went to the running program and was not put
        // aside for later, so each case must reach this window.
        EXPECT_EQ(pushTo(token, std::move(message)).at("delivered"), 1) << c.name;
    }
    // They arrive together and show one after another, each for its two seconds.
    ui::Notices* notices = ui::Notices::of(_a.window.get());
    // With four cases one notice is on screen and queuedCount must climb to 3. Only then is it
    // checked that the recorded list still has one entry, which shows that arrivals wait instead
    // of replacing the notice on screen.
    ASSERT_TRUE(spinUntil([&] { return _a.notices.size() == 1; }, kNoticeWait));
    // The rest may come in a read or two later, while the first is still showing.
    EXPECT_TRUE(
        spinUntil([&] { return notices->queuedCount() == static_cast<int>(cases.size()) - 1; }, kNoticeWait));
    EXPECT_EQ(_a.notices.size(), 1u) << "the second showed before the first had its time";
    ASSERT_TRUE(spinUntil([&] { return _a.notices.size() == cases.size(); }, kNoticeWait));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(_a.notices[i], cases[i].notice) << cases[i].name;
    }
}

TEST_F(PushTest, ANoticeShowsOverTheChatScreen) {
    start(_a, _folderA.path());
    (void)signUp(_a, "overchat");
    const QString token = _a.token();
    auto* chat = new ChatPage(_a.auth(), _a.db(), _a.client->storage(), QStringLiteral("Genel"));
    _a.window->navigator()->push(chat);
    ASSERT_TRUE(spinUntil([&] { return chat->isVisible(); }));

    (void)pushTo(token, {{"notification", notificationOf("Genel", "Yeni bir mesaj var")}});
    ASSERT_TRUE(spinUntil([&] { return _a.notices.size() == 1; }, kNoticeWait));
    EXPECT_EQ(_a.notices[0], QStringLiteral("Genel: Yeni bir mesaj var"));
    EXPECT_EQ(_a.window->navigator()->top(), chat) << "the chat screen stays on top";
    ui::SnackBar* bar = ui::Notices::of(_a.window.get())->snackBar();
    ASSERT_TRUE(spinUntil([&] { return bar->isVisible(); }));
    // The bar's corner is mapped into window coordinates, where the window's own rect starts at
    // (0, 0), so the two can be compared. y grows downwards, so a centre beyond half the height
    // lies in the lower half.
    const QRect inWindow(bar->mapTo(_a.window.get(), QPoint(0, 0)), bar->size());
    EXPECT_TRUE(_a.window->rect().contains(inWindow)) << "the notice sits inside the window";
    EXPECT_GT(inWindow.center().y(), _a.window->height() / 2) << "at the bottom";
    settle(400ms); // faded in
    _a.window->grab().save(QStringLiteral(LUNVIK_SCREENS_SCREENSHOT_DIR "/push_notice_over_chat.png"));
}

TEST_F(PushTest, SigningOutAndInTwiceShowsOneNoticeAndKeepsTheTokenOnce) {
    start(_a, _folderA.path());
    const QString email = QString::fromStdString(test::uniqueEmail("twice"));
    const QString password = QString::fromLatin1(test::kPassword.data());
    await(_a.auth().createUserWithEmailAndPassword(email, password));
    const QString uid = _a.auth().currentUser()->uid;
    ASSERT_TRUE(spinUntil([&] { return _a.home() != nullptr; }));
    for (int round = 0; round < 2; ++round) {
        await(_a.auth().signOut());
        // Without waiting for the old home screen to go, the wait after signing in could succeed
        // at once on that old screen and the round would prove nothing.
        ASSERT_TRUE(spinUntil([&] { return _a.home() == nullptr; }));
        await(_a.auth().signInWithEmailAndPassword(email, password));
        ASSERT_TRUE(spinUntil([&] { return _a.home() != nullptr; }));
    }
    const QString token = _a.token();
    // The account has signed in three times by now, once at creation and twice in the loop. The
    // lists are compared exactly, so a token stored twice would fail.
    ASSERT_EQ(tokensOf(_a, uid, {token}), QStringList{token}) << "written at every sign-in, kept once";

    (void)pushTo(token, {{"notification", notificationOf("Tek", "bir kez")}});
    ASSERT_TRUE(spinUntil([&] { return !_a.notices.empty(); }, kNoticeWait));
    settle(2500ms); // long enough for a second notice to have shown
    EXPECT_EQ(_a.notices, std::vector<QString>{QStringLiteral("Tek: bir kez")});
}

TEST_F(PushTest, ANewAccountEndsWithItsTokenInTheProfile) {
    start(_a, _folderA.path());
    AuthPage* form = nullptr;
    // The predicate assigns as it polls, so form keeps the page from the successful try. Until
    // then the gate may show its progress indicator and the cast gives null.
    ASSERT_TRUE(spinUntil([&] { return (form = qobject_cast<AuthPage*>(_a.gate()->child())) != nullptr; }));
    form->emailField()->setText(QString::fromStdString(test::uniqueEmail("fresh")));
    form->passwordField()->setText(QString::fromLatin1(test::kPassword.data()));
    form->displayNameField()->setText(QStringLiteral("Yeni Kişi"));
    form->avatarUrlField()->setText(QStringLiteral("https://example.test/a.png"));
    form->registerButton()->click();
    ASSERT_TRUE(spinUntil([&] { return _a.home() != nullptr; }));
    const QString uid = _a.auth().currentUser()->uid;
    const QString token = _a.token();
    // The registration's fresh profile (all arrays empty) must not wipe the token written beside it.
    EXPECT_EQ(tokensOf(_a, uid, {token}), QStringList{token});
    // tokensOf returns as soon as it sees the expected list, so one look could come before a late
    // profile write. The second look after the pause catches a token that was there and then
    // wiped.
    settle(500ms);
    EXPECT_EQ(tokensOf(_a, uid, {token}), QStringList{token});
}

TEST_F(PushTest, AMessageForAProgramThatIsNotRunningShowsWhenItRunsAgain) {
    start(_a, _folderA.path());
    const QString email = QString::fromStdString(test::uniqueEmail("away"));
    const QString password = QString::fromLatin1(test::kPassword.data());
    await(_a.auth().createUserWithEmailAndPassword(email, password));
    ASSERT_TRUE(spinUntil([&] { return _a.home() != nullptr; }));
    const QString token = _a.token();
    ASSERT_EQ(tokensOf(_a, _a.auth().currentUser()->uid, {token}), QStringList{token});
    _a.window.reset();
    _a.client.reset();

    // Until the server has seen the program go, a message may still be handed to its old socket.
    json::object answer;
    // Tries up to 100 times with 50 ms between, about five seconds plus the requests. It stops at
    // the first answer that says queued, so no more than one message is left waiting and exactly
    // one notice can be expected later.
    for (int i = 0; i < 100; ++i) {
        answer = pushTo(token, {{"notification", notificationOf("Bekleyen", "mesaj")}});
        if (answer.at("queued") == 1) {
            break;
        }
        settle(50ms);
    }
    ASSERT_EQ(answer.at("queued"), 1) << json::serialize(answer);

    // The home screen asks for the token; the message that waited follows the answer.
    start(_a, _folderA.path());
    await(_a.auth().signInWithEmailAndPassword(email, password));
    ASSERT_TRUE(spinUntil([&] { return _a.notices.size() == 1; }, kNoticeWait));
    EXPECT_EQ(_a.notices[0], QStringLiteral("Bekleyen: mesaj"));
    EXPECT_EQ(_a.token(), token) << "the installation, and so the token, stays across runs";
}

TEST_F(PushTest, AFriendRequestReachesTheAskedPersonAsANotice) {
    start(_a, _folderA.path());
    start(_b, _folderB.path());
    const cloud::SessionUser asker = signUp(_a, "asker", QStringLiteral("Ayşe"));
    const cloud::SessionUser asked = signUp(_b, "asked");
    const QString askedToken = _b.token();
    ASSERT_NE(_a.token(), askedToken) << "two programs, two installations";
    ASSERT_EQ(tokensOf(_b, asked.uid, {askedToken}), QStringList{askedToken});

    // A's profile as registration writes it, then the request as the friends tab sends it.
    await(_a.db()
              .doc(QStringLiteral("users/") + asker.uid)
              .set(cloud::UserDocument::registration(asker.email, asker.displayName, asker.photoURL),
                   cloud::SetOptions{true}));
    // Both sides of the request go in one commit: the asked person's uid into the asker's "sent",
    // the asker's uid into the other's "pending". The test sends no push itself, so the notice
    // must follow from this commit.
    cloud::WriteBatch batch = _a.db().batch();
    batch.set(_a.db().doc(QStringLiteral("users/") + asker.uid),
              {{"sent", cloud::FieldValue::arrayUnion({core::Value(asked.uid.toStdString())})}},
              cloud::SetOptions{true});
    batch.set(_a.db().doc(QStringLiteral("users/") + asked.uid),
              {{"pending", cloud::FieldValue::arrayUnion({core::Value(asker.uid.toStdString())})}},
              cloud::SetOptions{true});
    await(batch.commit());

    ASSERT_TRUE(spinUntil([&] { return !_b.notices.empty(); }, kNoticeWait));
    EXPECT_EQ(_b.notices[0], QStringLiteral("Yeni arkadaşlık isteği: Ayşe"));
    settle(300ms);
    EXPECT_TRUE(_a.notices.empty()) << "the one who asks gets no notice";
}

// Background messages reach this handler; it may not capture, so the test reads these.
int backgroundCalls = 0;
// These globals outlive a test, so the count is reset before use. The title needs no reset because
// each call overwrites it.
QString backgroundTitle;

// Nothing is awaited between raising the count and storing the title, so a test that polls the
// count on the same thread can read the matching title right after. A message without a
// notification or title leaves it empty.
QCoro::Task<void> countBackground(cloud::RemoteMessage message) {
    ++backgroundCalls;
    backgroundTitle = message.notification ? message.notification->title.value_or(QString()) : QString();
    co_return;
}

TEST_F(PushTest, AMessageWhileTheWindowIsMinimisedGoesToTheBackgroundHandler) {
    start(_a, _folderA.path());
    (void)signUp(_a, "minimised");
    const QString token = _a.token();
    services::PushClient& messaging = _a.client->messaging();
    messaging.onBackgroundMessage(&countBackground);
    std::vector<std::pair<QString, QString>> shownBySystem;
    messaging.setSystemNotifier(
        [&](const QString& title, const QString& body) { shownBySystem.emplace_back(title, body); });
    backgroundCalls = 0;

    _a.window->showMinimized();
    // The message may be sent only once the application counts as being in the background; sent
    // earlier, it could still be shown as a notice in the window.
    ASSERT_TRUE(spinUntil([&] { return !services::PushClient::applicationInForeground(); }));
    (void)pushTo(token, {{"notification", notificationOf("Arka", "plan")}});
    ASSERT_TRUE(spinUntil([&] { return backgroundCalls == 1; }, kNoticeWait));
    EXPECT_EQ(backgroundTitle, QStringLiteral("Arka"));
    EXPECT_EQ(shownBySystem,
              (std::vector<std::pair<QString, QString>>{{QStringLiteral("Arka"), QStringLiteral("plan")}}));
    settle(300ms);
    EXPECT_TRUE(_a.notices.empty()) << "no notice in a window that is not in front";

    _a.window->showNormal();
    ASSERT_TRUE(spinUntil([&] { return services::PushClient::applicationInForeground(); }));
    (void)pushTo(token, {{"notification", notificationOf("Ön", "plan")}});
    ASSERT_TRUE(spinUntil([&] { return _a.notices.size() == 1; }, kNoticeWait));
    EXPECT_EQ(_a.notices[0], QStringLiteral("Ön: plan"));
    // Still 1 after the second message: in the foreground a message goes to the window alone and
    // the handler is passed over.
    EXPECT_EQ(backgroundCalls, 1);
    messaging.onBackgroundMessage(nullptr);
}

} // namespace
} // namespace lunvik::screens
