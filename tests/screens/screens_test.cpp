// The application shell and its first screens, real widgets offscreen against a real lunvik-cloud.
#include "app/auth_gate.h"
#include "app/my_app.h"
#include "app/splash_gate.h"
#include "cloud/database.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/bottom_navigation_bar.h"
#include "platform/ui/button.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/navigator.h"
#include "platform/ui/notices.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/readable_width.h"
#include "platform/ui/text_field.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/accounts/auth_page.h"
#include "screens/chat/chat_page.h"
#include "screens/friends/friends_page.h"
#include "screens/home/home_page.h"
#include "screens/home/room_list_page.h"
#include "support/cloud_fixture.h"
#include "typing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace lunvik::screens {
namespace {

// Milliseconds, as QTest::qWaitFor takes them. It is a ceiling: the wait ends as soon as its
// condition holds, so a generous value costs time only when a test fails.
constexpr int kWaitMs = 30000;

// Answers which screen the gate shows now: null when its child is of another type or there is
// none. T has to be a QObject class with its own Q_OBJECT for the cast to tell the screens apart.
template <class T> T* gateChild(const app::AuthGate* gate) {
    return qobject_cast<T*>(gate->child());
}

using test::typeInto;

struct Form {
    QString email;
    QString password;
    QString displayName;
    QString avatarUrl;
};

// Sets all four fields, so a member given as {} clears what the field held before. Text set this
// way involves no key events; typeInto and keyClick are there for tests that need typing.
void fill(AuthPage* page, const Form& form) {
    page->emailField()->setText(form.email);
    page->passwordField()->setText(form.password);
    page->displayNameField()->setText(form.displayName);
    page->avatarUrlField()->setText(form.avatarUrl);
}

QString newEmail(std::string_view prefix) {
    return QString::fromStdString(test::uniqueEmail(prefix));
}

class ScreensTest : public test::CloudTest {
protected:
    static QUrl url() { return QUrl(QString::fromStdString("ws://" + address() + "/v1/ws")); }

    // Most tests drive a bare navigator instead of the full MyApp window, so they choose for
    // themselves which page or gate is on it and need not sit through the splash.
    void SetUp() override {
        test::CloudTest::SetUp();
        _client = std::make_unique<services::CloudClient>(url());
        _navigator = std::make_unique<ui::Navigator>();
        _navigator->resize(1000, 720);
        _navigator->show();
    }
    // The navigator goes first and takes its pages along while the client they use still exists.
    // Resetting the client first would leave live pages and running requests with services that
    // are gone.
    void TearDown() override {
        _navigator.reset();
        // Requests still running finish against the client before it goes.
        QTest::qWait(50);
        _client.reset();
        test::CloudTest::TearDown();
    }

    cloud::AuthService& auth() { return _client->auth(); }
    cloud::DatabaseService& db() { return _client->database(); }
    cloud::StorageService& storage() { return _client->storage(); }
    cloud::MessagingService& messaging() { return _client->messaging(); }

    app::AuthGate* openGate() {
        auto* gate = new app::AuthGate(auth(), db(), storage(), messaging());
        _navigator->push(gate);
        return gate;
    }

    // The signed-out form of a fresh gate.
    AuthPage* signedOutPage(app::AuthGate* gate) {
        // The gate shows a progress indicator until its first event, and after a sign-out the form
        // comes only when the change arrives, hence the wait. On a timeout the result is null, so
        // callers assert it before use.
        EXPECT_TRUE(QTest::qWaitFor([&] { return gateChild<AuthPage>(gate) != nullptr; }, kWaitMs));
        return gateChild<AuthPage>(gate);
    }

    // Serves after registration as well as after sign-in, since the gate reacts to the signed-in
    // user and not to the button that was pressed. It too returns null after a timeout.
    HomePage* waitForHome(app::AuthGate* gate) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return gateChild<HomePage>(gate) != nullptr; }, kWaitMs));
        return gateChild<HomePage>(gate);
    }

    // users/{uid} through a live query, once the server has confirmed it (nullopt if it never shows).
    std::optional<cloud::DocumentSnapshot> profileOf(const QString& uid) {
        // Written by the snapshot callback by reference. The subscription is destroyed before the
        // context and this variable, so no callback can reach it after the return.
        std::optional<cloud::DocumentSnapshot> found;
        QObject context;
        cloud::Subscription sub =
            db().collection(QStringLiteral("users")).snapshots(&context, [&](const cloud::QuerySnapshot& s) {
                for (const cloud::DocumentSnapshot& doc : s.docs()) {
                    // Snapshots may carry this client's own write before the server has it; seq is
                    // 0 then. Waiting for another value proves that the profile was really stored.
                    if (doc.id() == uid && doc.seq() != 0) {
                        found = doc;
                    }
                }
            });
        (void)QTest::qWaitFor([&] { return found.has_value(); }, 10000);
        return found;
    }

    std::unique_ptr<services::CloudClient> _client;
    std::unique_ptr<ui::Navigator> _navigator;
};

TEST_F(ScreensTest, SplashIsReplacedByTheGateWithNoWayBack) {
    // Started before the window is built, so the measured time can only be longer than the
    // splash's own delay. The check further down is therefore a lower bound that a slow machine
    // cannot break.
    QElapsedTimer shown;
    shown.start();
    auto window = std::make_unique<app::MyApp>(*qApp, auth(), db(), storage(), messaging());
    window->show();
    ui::Navigator* navigator = window->navigator();
    // A QPointer turns null when the widget is destroyed, which is how the test later sees that
    // the splash was deleted and not merely hidden.
    QPointer<QWidget> splash = navigator->top();
    ASSERT_NE(qobject_cast<app::SplashGate*>(splash.data()), nullptr);
    const auto* word = splash->findChild<QLabel*>();
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->text(), QStringLiteral("Lunvik"));
    EXPECT_EQ(word->font().pixelSize(), 28);
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Lunvik Chat"));
    EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));

    ASSERT_TRUE(
        QTest::qWaitFor([&] { return qobject_cast<app::AuthGate*>(navigator->top()) != nullptr; }, kWaitMs));
    EXPECT_GE(shown.elapsed(), app::SplashGate::kDelayMs) << "the splash stays its 800 ms";
    // A depth of 1 and a refused pop together show that the gate took the splash's place. Had it
    // been pushed on top, the depth would be 2 and pop would bring the splash back.
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_FALSE(navigator->pop());
    EXPECT_TRUE(QTest::qWaitFor([&] { return splash.isNull(); }, kWaitMs)) << "the splash is discarded";
    EXPECT_NE(qobject_cast<app::AuthGate*>(navigator->top()), nullptr);
}

TEST_F(ScreensTest, GateShowsProgressThenFollowsEveryFlipWithAFreshScreen) {
    app::AuthGate* gate = openGate();
    // Checked straight after opening, before the event loop runs again. Any wait in between could
    // let the first event replace the indicator.
    EXPECT_NE(gateChild<ui::ProgressIndicator>(gate), nullptr) << "before the first event";

    QPointer<AuthPage> page = signedOutPage(gate);
    ASSERT_TRUE(page);
    fill(page, {newEmail("flip"), QString::fromLatin1(test::kPassword.data()), {}, {}});
    page->registerButton()->click();
    HomePage* home = waitForHome(gate);
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->tabIndex(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, kWaitMs)) << "the form is rebuilt, not kept";

    // Away from the rooms tab, then out: the form comes back empty.
    home->navigationBar()->destinationSelected(1);
    const auto buttons = home->appBar()->findChildren<ui::IconButton*>();
    ui::IconButton* signOut = nullptr;
    // The button is found by its tooltip, as the bar may hold others. If none matches, signOut
    // stays null and the assertion below stops the test before the click.
    for (ui::IconButton* b : buttons) {
        if (b->toolTip() == QStringLiteral("Çıkış")) {
            signOut = b;
        }
    }
    ASSERT_NE(signOut, nullptr);
    EXPECT_EQ(signOut->iconName(), QStringLiteral("logout"));
    signOut->click();
    AuthPage* fresh = signedOutPage(gate);
    ASSERT_NE(fresh, nullptr);
    for (ui::TextField* field :
         {fresh->emailField(), fresh->passwordField(), fresh->displayNameField(), fresh->avatarUrlField()}) {
        EXPECT_TRUE(field->text().isEmpty()) << field->label().toStdString();
    }
    EXPECT_TRUE(fresh->status().isEmpty());
}

TEST_F(ScreensTest, AFirstEventWithAUserGoesStraightToHome) {
    const QString email = newEmail("straight");
    {
        // Sign up on this client through a throwaway form, then start a new gate on it.
        app::AuthGate* first = openGate();
        AuthPage* page = signedOutPage(first);
        ASSERT_NE(page, nullptr);
        fill(page, {email, QString::fromLatin1(test::kPassword.data()), {}, {}});
        page->registerButton()->click();
        ASSERT_NE(waitForHome(first), nullptr);
    }
    // Built on the same client, which is still signed in, so the very first event this gate gets
    // already carries a user.
    auto* gate = new app::AuthGate(auth(), db(), storage(), messaging());
    _navigator->replace(gate);
    bool sawForm = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Remembers a form seen at any poll, even if home has replaced it by the end. Looking
            // only at the final child would miss a form that flashed up in between.
            sawForm = sawForm || gateChild<AuthPage>(gate) != nullptr;
            return gateChild<HomePage>(gate) != nullptr;
        },
        kWaitMs));
    EXPECT_FALSE(sawForm);
}

// One way of filling in the form and what must be stored for it. An expectedPhoto of nullopt means
// that photoURL is present and null, not that the field is absent.
struct RegistrationCase {
    const char* name;
    QString displayName;
    QString avatarUrl;
    QString password;
    std::optional<QString> expectedName;
    std::optional<QString> expectedPhoto;
};

TEST_F(ScreensTest, RegistrationWritesTheProfileEvenAfterTheFormIsGone) {
    // Name and URL are trimmed first and tested for emptiness afterwards: "   " becomes "" and so
    // yields "Kullanıcı" and no photo, while "  Ayşe Işık  " is stored as "Ayşe Işık". The second
    // password has outer spaces for the sign-in further down.
    const std::vector<RegistrationCase> cases = {
        {"defaults", QString(), QString(), QStringLiteral("plain-secret-1"), QStringLiteral("Kullanıcı"),
         std::nullopt},
        {"spaces only", QStringLiteral("   "), QStringLiteral("   "), QStringLiteral("  spaced-secret-2  "),
         QStringLiteral("Kullanıcı"), std::nullopt},
        {"given", QStringLiteral("  Ayşe Işık  "), QStringLiteral(" https://example.org/a.png "),
         QStringLiteral("given-secret-3"), QStringLiteral("Ayşe Işık"),
         QStringLiteral("https://example.org/a.png")},
    };
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* gate = new app::AuthGate(auth(), db(), storage(), messaging());
        _navigator->replace(gate);
        // Held in a QPointer because the gate deletes the form once the user is signed in. The
        // later isNull check shows that the profile was written although the page that started it
        // was gone.
        QPointer<AuthPage> page = signedOutPage(gate);
        ASSERT_TRUE(page);
        const QString email = newEmail("reg");
        fill(page, {email, c.password, c.displayName, c.avatarUrl});
        page->registerButton()->click();
        ASSERT_NE(waitForHome(gate), nullptr);
        ASSERT_TRUE(auth().currentUser().has_value());
        const QString uid = auth().currentUser()->uid;

        const auto profile = profileOf(uid);
        ASSERT_TRUE(profile.has_value()) << "users/{uid} was not written";
        EXPECT_TRUE(page.isNull()) << "the form went before its request ended";
        const core::Map& data = profile->data();
        // The eight are email, displayName, photoURL, friends, pending, sent, tokens and
        // createdAt, each checked below. The exact count also catches an extra field that no other
        // check would notice.
        EXPECT_EQ(data.size(), 8u);
        // Gives nullopt for a missing field and for one that is not a string, so a null value
        // cannot be mistaken for an empty text.
        const auto text = [&](const char* field) -> std::optional<QString> {
            const core::Value* v = data.find(field);
            if (v == nullptr || !v->isString()) {
                return std::nullopt;
            }
            return QString::fromStdString(*v->asString());
        };
        EXPECT_EQ(text("email"), email);
        EXPECT_EQ(text("displayName"), c.expectedName);
        ASSERT_NE(data.find("photoURL"), nullptr);
        if (c.expectedPhoto) {
            EXPECT_EQ(text("photoURL"), c.expectedPhoto);
        } else {
            EXPECT_TRUE(data.find("photoURL")->isNull());
        }
        for (const char* field : {"friends", "pending", "sent", "tokens"}) {
            const core::Value* v = data.find(field);
            ASSERT_NE(v, nullptr) << field;
            ASSERT_TRUE(v->isArray()) << field;
            EXPECT_TRUE(v->asArray()->empty()) << field;
        }
        ASSERT_NE(data.find("createdAt"), nullptr);
        // asTimestamp gives a null pointer for a value of another type, so this checks the kind of
        // createdAt without tying the test to a clock.
        EXPECT_NE(data.find("createdAt")->asTimestamp(), nullptr);

        // Out, and in again through the form with the password as typed at registration: sign-in
        // trims it as registration did.
        ui::spawn(auth().signOut());
        page = signedOutPage(gate);
        ASSERT_TRUE(page);
        // The e-mail gets a space on each side, so this sign-in succeeds only if the form trims
        // the address as well as the password.
        fill(page, {QStringLiteral(" ") + email + QStringLiteral(" "), c.password, {}, {}});
        page->loginButton()->click();
        ASSERT_NE(waitForHome(gate), nullptr);
        // Each case must end signed out. The next one opens a new gate on the same client, and
        // with a user still signed in that gate would go to home and its form would not appear.
        ui::spawn(auth().signOut());
        ASSERT_NE(signedOutPage(gate), nullptr);
    }
}

TEST_F(ScreensTest, FailuresShowInTheStatusLineAndTheFormStays) {
    const QString email = newEmail("taken");
    app::AuthGate* gate = openGate();
    AuthPage* page = signedOutPage(gate);
    ASSERT_NE(page, nullptr);
    // The account has to exist first: only then is the other password a wrong one and the address
    // already in use.
    fill(page, {email, QStringLiteral("the-right-one"), {}, {}});
    page->registerButton()->click();
    ASSERT_NE(waitForHome(gate), nullptr);
    ui::spawn(auth().signOut());
    page = signedOutPage(gate);
    ASSERT_NE(page, nullptr);

    const struct {
        const char* name;
        QString password;
        bool registering;
        QString status;
    } cases[] = {{"wrong password", QStringLiteral("the-wrong-one"), false,
                  QStringLiteral("❌ Hata: [lunvik_auth/INVALID_LOGIN_CREDENTIALS] The supplied auth "
                                 "credential is incorrect, malformed or has expired.")},
                 {"e-mail in use", QStringLiteral("another-one-9"), true,
                  QStringLiteral("❌ Hata: [lunvik_auth/email-already-in-use] The email address is "
                                 "already in use by another account.")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill(page, {email, c.password, QStringLiteral("Deniz"), {}});
        // The second case starts with the first one's error still in the status line. Waiting for
        // a text that differs from it and is not empty skips both that old message and a line
        // cleared while the request runs.
        const QString before = page->status();
        (c.registering ? page->registerButton() : page->loginButton())->click();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return page->status() != before && !page->status().isEmpty(); }, kWaitMs));
        EXPECT_EQ(page->status(), c.status);
        // The same page object must still be there. A form rebuilt by the gate would also be an
        // AuthPage, but with empty fields.
        EXPECT_EQ(gateChild<AuthPage>(gate), page);
        EXPECT_EQ(page->emailField()->text(), email) << "the fields keep their text";
        EXPECT_EQ(page->passwordField()->text(), c.password);
    }
}

TEST_F(ScreensTest, EnterInAFieldStartsNothing) {
    auto* page = new AuthPage(auth(), db());
    _navigator->push(page);
    const QString email = newEmail("enter");
    fill(page, {email, QString::fromLatin1(test::kPassword.data()), QStringLiteral("Deniz"), {}});
    for (ui::TextField* field :
         {page->emailField(), page->passwordField(), page->displayNameField(), page->avatarUrlField()}) {
        // Qt reports the main key as Key_Return and the keypad one as Key_Enter, so both are tried
        // in every field.
        QTest::keyClick(field->lineEdit(), Qt::Key_Return);
        QTest::keyClick(field->lineEdit(), Qt::Key_Enter);
    }
    // A request would have been answered by now; then the buttons still work on the same form.
    page->loginButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->status().isEmpty(); }, kWaitMs));
    // The address was not registered before, so signing in must fail. Had Enter submitted a
    // registration, the account would exist and this login would succeed.
    EXPECT_TRUE(page->status().startsWith(QStringLiteral("❌ Hata: [lunvik_auth/")))
        << "no account was created by Enter: " << page->status().toStdString();
    EXPECT_FALSE(auth().currentUser().has_value());
}

TEST_F(ScreensTest, ASuccessIsReportedWhileTheFormIsStillShown) {
    // Without a gate nothing replaces the form, so the status of each request stays to be read.
    auto* page = new AuthPage(auth(), db());
    _navigator->push(page);
    const QString email = newEmail("shown");
    fill(page, {email, QString::fromLatin1(test::kPassword.data()), {}, {}});
    page->registerButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->status().isEmpty(); }, kWaitMs));
    EXPECT_EQ(page->status(), QStringLiteral("✅ Kayıt başarılı"));

    ui::spawn(auth().signOut());
    // Signing out runs in the background, so the test waits until the user is gone; otherwise the
    // last check could pass on the user left over from registration.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !auth().currentUser().has_value(); }, kWaitMs));
    // The line may still show the registration's success text, so the wait that follows compares
    // with the exact sign-in text instead of accepting any non-empty status.
    page->loginButton()->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->status() == QStringLiteral("✅ Giriş başarılı"); }, kWaitMs));
    EXPECT_TRUE(auth().currentUser().has_value());
}

TEST_F(ScreensTest, AFailureAfterCreationLeavesThePersonSignedInWithoutAProfile) {
    // The service refuses a photo URL this long, so the profile is never written.
    auto* page = new AuthPage(auth(), db());
    _navigator->push(page);
    const QString email = newEmail("nophoto");
    fill(page, {email, QString::fromLatin1(test::kPassword.data()), QStringLiteral("Deniz"),
                QStringLiteral("https://example.org/") + QString(5000, QLatin1Char('a'))});
    page->registerButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->status().isEmpty(); }, kWaitMs));
    EXPECT_TRUE(page->status().startsWith(QStringLiteral("❌ Hata: [lunvik_auth/invalid-argument] ")))
        << page->status().toStdString();
    EXPECT_EQ(page->avatarUrlField()->text().size(), 5000 + 20) << "the fields keep their text";

    ASSERT_TRUE(auth().currentUser().has_value());
    EXPECT_EQ(auth().currentUser()->displayName, QStringLiteral("Deniz")) << "the earlier steps stay";
    const QString uid = auth().currentUser()->uid;
    // Has three states: empty until the first snapshot, then false or true. Without the empty
    // state, "no profile" could not be told from "no answer yet".
    std::optional<bool> present;
    QObject context;
    cloud::Subscription sub =
        db().collection(QStringLiteral("users")).snapshots(&context, [&](const cloud::QuerySnapshot& s) {
            // Only the first snapshot decides. Later ones are ignored, so the result does not
            // change after the wait has ended.
            if (present) {
                return;
            }
            present = false;
            for (const cloud::DocumentSnapshot& doc : s.docs()) {
                present = *present || doc.id() == uid;
            }
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return present.has_value(); }, kWaitMs));
    EXPECT_FALSE(*present);

    auto* gate = new app::AuthGate(auth(), db(), storage(), messaging());
    // The gate goes by the signed-in user alone, so someone without a profile document still
    // reaches the home screen.
    _navigator->replace(gate);
    EXPECT_NE(waitForHome(gate), nullptr);
}

TEST_F(ScreensTest, HomeStartsOnTheRoomsAndARowOpensThatRoom) {
    const QString email = newEmail("rooms");
    app::AuthGate* gate = openGate();
    AuthPage* page = signedOutPage(gate);
    ASSERT_NE(page, nullptr);
    fill(page, {email, QString::fromLatin1(test::kPassword.data()), {}, {}});
    page->registerButton()->click();

    // The first round is reached by registering, the second by the login at the end of the first.
    // The second round's own login is answered by the wait after the loop.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HomePage* home = waitForHome(gate);
        ASSERT_NE(home, nullptr);
        EXPECT_EQ(home->tabIndex(), 0);
        EXPECT_EQ(home->navigationBar()->currentIndex(), 0);
        ASSERT_EQ(home->navigationBar()->count(), 2);
        EXPECT_EQ(home->navigationBar()->label(0), QStringLiteral("Odalar"));
        EXPECT_EQ(home->navigationBar()->label(1), QStringLiteral("Arkadaşlar"));
        EXPECT_EQ(home->appBar()->title(), QStringLiteral("Lunvik"));
        ASSERT_NE(qobject_cast<RoomListPage*>(home->body()), nullptr);

        const auto rows = home->body()->findChildren<ui::ListTile*>();
        ASSERT_EQ(rows.size(), 3);
        QStringList titles;
        for (const ui::ListTile* row : rows) {
            titles << row->title();
            EXPECT_EQ(row->trailingIcon(), QStringLiteral("arrow_forward_ios"));
            EXPECT_EQ(row->trailingIconSize(), 16);
        }
        EXPECT_EQ(titles, (QStringList{QStringLiteral("Genel"), QStringLiteral("Oyun"),
                                       QStringLiteral("Arkadaşlar")}));

        // The third room has the same name as the second tab, so this row would show a mix-up
        // between opening a room and switching tabs.
        rows[2]->click();
        auto* chat = qobject_cast<ChatPage*>(_navigator->top());
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(chat->roomId(), QStringLiteral("Arkadaşlar"));
        EXPECT_EQ(chat->appBar()->title(), QStringLiteral("Oda: Arkadaşlar"));
        EXPECT_EQ(home->tabIndex(), 0) << "a room, not the friends tab";
        EXPECT_TRUE(_navigator->pop());
        EXPECT_EQ(_navigator->top(), gate);

        // The friends tab, then out and in again: the rooms are selected once more.
        home->navigationBar()->destinationSelected(1);
        // Switching tabs may delete this page. The QPointer then turns null, so the comparison
        // with the new page cannot be misled by a new object at the old address.
        QPointer<FriendsPage> friends = qobject_cast<FriendsPage*>(home->body());
        ASSERT_NE(friends, nullptr);
        // Back and forth between the tabs: a fresh friends tab with an empty field.
        friends->searchField()->setText(QStringLiteral("ayse"));
        home->navigationBar()->destinationSelected(0);
        home->navigationBar()->destinationSelected(1);
        auto* fresh = qobject_cast<FriendsPage*>(home->body());
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, friends.data());
        EXPECT_TRUE(fresh->searchField()->text().isEmpty());
        ui::spawn(auth().signOut());
        AuthPage* again = signedOutPage(gate);
        ASSERT_NE(again, nullptr);
        fill(again, {email, QString::fromLatin1(test::kPassword.data()), {}, {}});
        again->loginButton()->click();
    }
    EXPECT_NE(waitForHome(gate), nullptr);
}

TEST_F(ScreensTest, TheWindowOpensAtADesktopSizeAndFormsAndListsStayReadable) {
    auto window = std::make_unique<app::MyApp>(*qApp, auth(), db(), storage(), messaging());
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    // The screen limits the wanted size first and the minimum size is applied last, so the minimum
    // wins if the two conflict. On an 800 x 600 screen with a smaller minimum, the result would be
    // 800 x 600.
    EXPECT_EQ(window->size(), QSize(1000, 720).boundedTo(screen).expandedTo(window->minimumSize()));
    EXPECT_GE(window->width(), std::min(1000, screen.width()));

    // In a wide window the sign-in form and the room list keep a readable width, centred.
    _navigator->resize(1400, 720);
    app::AuthGate* gate = openGate();
    AuthPage* page = signedOutPage(gate);
    ASSERT_NE(page, nullptr);
    // Accepts a width from maxWidth - 40 up to maxWidth and a centre within 12 pixels of the
    // navigator's. At a width of 1400 the centre is 700, so 688 to 712 passes.
    auto centredWithin = [&](QWidget* w, int maxWidth) {
        const QRect r(w->mapTo(_navigator.get(), QPoint(0, 0)), w->size());
        EXPECT_LE(r.width(), maxWidth);
        EXPECT_GE(r.width(), maxWidth - 40) << "uses the width it has";
        EXPECT_NEAR(r.center().x(), _navigator->width() / 2, 12) << "centred";
    };
    // Layouts are applied when events are processed, so positions are measured only after the loop
    // has run. The same pause follows each later change of screen or width.
    QTest::qWait(50);
    centredWithin(page->emailField(), ui::ReadableWidth::kForm);
    fill(page, {newEmail("wide"), QString::fromLatin1(test::kPassword.data()), {}, {}});
    page->registerButton()->click();
    HomePage* home = waitForHome(gate);
    ASSERT_NE(home, nullptr);
    QTest::qWait(50);
    const auto rows = home->body()->findChildren<ui::ListTile*>();
    ASSERT_EQ(rows.size(), 3);
    centredWithin(rows[0], ui::ReadableWidth::kList);

    // A narrow window: the form takes what there is, with its margins.
    _navigator->resize(400, 720);
    QTest::qWait(50);
    // These are the same row widgets as in the wide window, laid out again and not rebuilt.
    // Between 360 and 400 pixels leaves at most 40 for both margins together.
    EXPECT_LE(rows[0]->width(), 400);
    EXPECT_GE(rows[0]->width(), 360);
}

TEST_F(ScreensTest, WritesPicturesOfTheSignInAndHomeScreens) {
    auto window = std::make_unique<app::MyApp>(*qApp, auth(), db(), storage(), messaging());
    window->resize(1000, 720);
    window->show();
    ui::Navigator* navigator = window->navigator();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return qobject_cast<app::AuthGate*>(navigator->top()) != nullptr; }, kWaitMs));
    auto* gate = qobject_cast<app::AuthGate*>(navigator->top());
    AuthPage* page = signedOutPage(gate);
    ASSERT_NE(page, nullptr);
    fill(page, {newEmail("picture"), QStringLiteral("picture-secret"), {}, {}});
    // The name goes in through typed input instead of setText, and the check after it makes sure
    // that the non-ASCII letters arrive unchanged.
    typeInto(page->displayNameField(), QStringLiteral("Ayşe Işık"));
    ASSERT_EQ(page->displayNameField()->text(), QStringLiteral("Ayşe Işık"));
    // Signing in with an address that has no account leaves an error in the status line, so the
    // pictures show the form with a message. It also keeps the form open for the registration
    // below.
    page->loginButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->status().isEmpty(); }, kWaitMs));
    QTest::qWait(300);
    const QString dir = QStringLiteral(LUNVIK_SCREENS_SCREENSHOT_DIR);
    EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/sign_in_screen.png")));
    // The same form is taken at full HD as well, then the window returns to its first size so that
    // the home pictures match the first sign-in picture.
    window->resize(1920, 1080);
    QTest::qWait(100);
    EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/sign_in_screen_full_hd.png")));
    window->resize(1000, 720);

    // The fields kept their text through the failed login, so the same form can register without
    // being filled in again.
    page->registerButton()->click();
    ASSERT_NE(waitForHome(gate), nullptr);
    QTest::qWait(300);
    EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/home_screen.png")));

    ui::Notices* notices = ui::Notices::of(window.get());
    ASSERT_NE(notices, nullptr);
    // Shown directly through the notices object, so this picture depends on no push message. The
    // pause before the grab leaves time for the notice to fade in.
    notices->showNotice(QStringLiteral("Ayşe: Merhaba, nasılsın? ✅"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices->isShowing(); }, kWaitMs));
    QTest::qWait(400);
    EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/home_screen_notice.png")));
}

} // namespace
} // namespace lunvik::screens
