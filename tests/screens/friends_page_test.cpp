// The friends tab between people with their own clients and windows, on a real lunvik-cloud.
#include "cloud/layout.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/button.h"
#include "platform/ui/list_view.h"
#include "platform/ui/message_capture.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/round_avatar.h"
#include "platform/ui/text_field.h"
#include "qt_support/task_wait.h"
#include "screens/friends/friends_page.h"
#include "screens/friends/person_row.h"
#include "support/cloud_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <deque>
#include <gtest/gtest.h>
#include <memory>

namespace lunvik::screens {
namespace {

using namespace std::chrono_literals;
using core::Value;
using test::await;
using test::settle;
using test::spinUntil;

// One person with a client and a window of their own. The page is a raw pointer because the window
// owns it, and the client is declared first so that it outlives the page using its services.
struct Person {
    std::unique_ptr<services::CloudClient> client;
    std::unique_ptr<QWidget> window;
    FriendsPage* page = nullptr;
    cloud::SessionUser user;

    // Needs a client, so it may be called only after registered() has made one.
    cloud::DatabaseService& db() const { return client->database(); }

    // Puts a FriendsPage in a new window and returns after its first result is shown. A second
    // call would destroy the earlier window together with its page, and any row pointer taken from
    // it.
    FriendsPage* open(QSize size = QSize(1000, 720)) {
        window = std::make_unique<QWidget>();
        window->resize(size);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        page = new FriendsPage(client->auth(), client->database(), window.get());
        layout->addWidget(page);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The people view becoming visible is taken as the sign of the first result.
        // isVisibleTo(page) asks about the view within the page, independent of whether the window
        // itself is on screen.
        EXPECT_TRUE(spinUntil([&] { return page->peopleView()->isVisibleTo(page); })) << "no first result";
        return page;
    }

    // Submits a search and waits for its first result.
    void search(const QString& text) {
        bool changed = false;
        // Connected before the key press, so a result that arrives at once is not missed. The
        // handler writes to a local variable, which is why it is disconnected before the function
        // returns.
        const auto c = QObject::connect(page, &FriendsPage::peopleChanged, page, [&] { changed = true; });
        page->searchField()->setText(text);
        QTest::keyClick(page->searchField()->lineEdit(), Qt::Key_Return);
        EXPECT_TRUE(spinUntil([&] { return changed; }));
        QObject::disconnect(c);
    }

    // The row of a listed person, when it is in view.
    PersonRow* row(const QString& uid) const {
        // Ids and row widgets share one index. Gives null for an id that is not listed (indexOf
        // returns -1) and for a row that has no widget at the moment.
        const int index = static_cast<int>(page->listedIds().indexOf(uid));
        return index < 0 ? nullptr : qobject_cast<PersonRow*>(page->peopleView()->rowWidget(index));
    }
    // Empty when there is no row, so comparing it with a Standing inside a wait is simply false
    // until the row appears, and no null row is read.
    std::optional<Standing> standingOf(const QString& uid) const {
        const PersonRow* r = row(uid);
        return r ? std::optional(r->standing()) : std::nullopt;
    }
};

// What a row offers or states: the button's text when it has one ("Ekle", "Kabul Et"), otherwise
// the label's ("İstek gönderildi", "Arkadaş"). The row must not be null.
QString statusText(const PersonRow* row) {
    if (row->actionButton()) {
        return row->actionButton()->text();
    }
    return row->statusLabel() ? row->statusLabel()->text() : QString();
}

class FriendsPageTest : public test::CloudTest {
protected:
    static QUrl url() { return QUrl(QString::fromStdString("ws://" + address() + "/v1/ws")); }

    // Closes everybody's window first, then runs the event loop briefly so that events still
    // queued are handled while the clients exist, and only then destroys the clients. The base
    // class comes last.
    void TearDown() override {
        for (Person& p : _people) {
            p.window.reset();
        }
        settle(50ms);
        _people.clear();
        test::CloudTest::TearDown();
    }

    // A registered person: the account and its profile, as registration writes them.
    Person& registered(const QString& email, std::optional<QString> displayName,
                       std::optional<QString> photo = std::nullopt) {
        Person& p = _people.emplace_back();
        p.client = std::make_unique<services::CloudClient>(url());
        await(p.client->auth().createUserWithEmailAndPassword(email,
                                                              QString::fromLatin1(test::kPassword.data())));
        if (displayName) {
            await(p.client->auth().updateDisplayName(*displayName));
        }
        // Taken after the display name was set, so the copy kept in the Person reflects the
        // finished account.
        p.user = *p.client->auth().currentUser();
        const cloud::DocumentReference profile(&p.db(), cloud::paths::user(p.user.uid));
        // The true asks for a merge, so fields already in the profile and not named here are kept.
        await(profile.set(cloud::UserDocument::registration(p.user.email, displayName, photo), {true}));
        return p;
    }

    // A new start for e-mail addresses on each call: in process 4321 the first is "f4321x1", the
    // second "f4321x2". Searching for it keeps people left by other tests out of the result.
    static QString prefix() {
        static int n = 0;
        return QStringLiteral("f%1x%2").arg(QCoreApplication::applicationPid()).arg(++n);
    }

    // Reads the whole user list as the given person and picks one profile. ASSERT macros need a
    // void function, so a missing profile is recorded as a failure and an empty document is
    // returned.
    static cloud::UserDocument profileOf(Person& reader, const QString& uid) {
        const auto docs = readUsers(reader);
        for (const core::Document& d : docs) {
            if (QString::fromStdString(d.id) == uid) {
                return cloud::UserDocument::read(*d.data);
            }
        }
        ADD_FAILURE() << "no profile " << uid.toStdString();
        return {};
    }

    // Takes a snapshot of all users and waits for it. The context and the subscription are
    // declared after the variables the callback writes, so they are destroyed before them. On a
    // timeout the expectation fails and the list is empty.
    static std::vector<core::Document> readUsers(Person& reader) {
        std::vector<core::Document> docs;
        bool done = false;
        QObject context;
        cloud::Subscription sub = cloud::CollectionReference(&reader.db(), cloud::paths::users())
                                      .snapshots(&context, [&](const cloud::QuerySnapshot& s) {
                                          docs = s.rawDocuments();
                                          done = true;
                                      });
        EXPECT_TRUE(spinUntil([&] { return done; }));
        return docs;
    }

    // Two registered people, each with the tab open on a search that finds both.
    std::pair<Person&, Person&> twoSearching() {
        // Both addresses begin with the same prefix, so one search lists both people, each
        // person's own profile included.
        const QString p = prefix();
        Person& a = registered(p + QStringLiteral("a@example.test"), QStringLiteral("A"));
        Person& b = registered(p + QStringLiteral("b@example.test"), QStringLiteral("B"));
        for (Person* person : {&a, &b}) {
            person->open();
            person->search(p);
        }
        // A pair of references into _people: "auto [a, b]" at the callers names the stored persons
        // and copies none.
        return {a, b};
    }

    // A request as another copy of the client sends it: one batch of the two merged sets.
    static void request(Person& from, Person& to) {
        // The receiver's id goes into the sender's "sent" and the sender's id into the receiver's
        // "pending". In one batch, neither half is stored without the other. arrayUnion adds to
        // the ids already there instead of replacing them.
        cloud::WriteBatch batch = from.db().batch();
        batch.set(cloud::DocumentReference(&from.db(), cloud::paths::user(from.user.uid)),
                  {{"sent", cloud::FieldValue::arrayUnion({Value(to.user.uid.toStdString())})}}, {true});
        batch.set(cloud::DocumentReference(&from.db(), cloud::paths::user(to.user.uid)),
                  {{"pending", cloud::FieldValue::arrayUnion({Value(from.user.uid.toStdString())})}}, {true});
        await(batch.commit());
    }

    // A deque, because tests keep Person references while registering more people; emplace_back on
    // a vector could move the elements and leave those references dangling.
    std::deque<Person> _people;
};

// Follows one request through both windows. Each step is a click on one side and a wait for the
// standing on both, since the change reaches each client separately through the server. The stored
// profiles and the room are checked at the end.
TEST_F(FriendsPageTest, ARequestSentAndAcceptedShowsOnBothSidesAndWritesTheRoom) {
    const QString p = prefix();
    Person& a = registered(p + QStringLiteral("ayse@example.test"), QStringLiteral("Ayşe"));
    Person& b = registered(p + QStringLiteral("bora@example.test"), QStringLiteral("Bora"));
    a.open();
    b.open();
    EXPECT_EQ(a.page->searchField()->hint(), QStringLiteral("Email ile kullanıcı ara"));
    EXPECT_EQ(a.page->searchField()->leadingIcon(), QStringLiteral("search"));
    // The leading spaces must not count: the same two people are found as with the bare prefix.
    a.search(QStringLiteral("  ") + p);
    b.search(p);
    ASSERT_EQ(a.page->listedIds().size(), 2);
    ASSERT_NE(a.row(b.user.uid), nullptr);
    // The viewer stays in the listed ids, which keeps ids and row indexes in step and is why two
    // people give a size of 2. The row is merely given no height.
    EXPECT_EQ(a.page->peopleView()->rowWidget(a.page->listedIds().indexOf(a.user.uid))->height(), 0)
        << "one's own profile is a row of no size";
    EXPECT_EQ(a.row(b.user.uid)->title(), QStringLiteral("Bora"));
    EXPECT_EQ(a.row(b.user.uid)->subtitle(), *b.user.email);
    EXPECT_EQ(statusText(a.row(b.user.uid)), QStringLiteral("Ekle"));
    EXPECT_EQ(statusText(b.row(a.user.uid)), QStringLiteral("Ekle"));

    a.row(b.user.uid)->actionButton()->click();
    ASSERT_TRUE(spinUntil([&] { return a.standingOf(b.user.uid) == Standing::IAsked; }));
    EXPECT_EQ(statusText(a.row(b.user.uid)), QStringLiteral("İstek gönderildi"));
    // QLabel draws its text in the palette's WindowText colour, so this reads the colour on
    // screen.
    EXPECT_EQ(a.row(b.user.uid)->statusLabel()->palette().color(QPalette::WindowText),
              QColor(0xFF, 0x98, 0x00));
    ASSERT_TRUE(spinUntil([&] { return b.standingOf(a.user.uid) == Standing::AskedMe; }))
        << "live on B's side";
    EXPECT_EQ(statusText(b.row(a.user.uid)), QStringLiteral("Kabul Et"));

    b.row(a.user.uid)->actionButton()->click();
    ASSERT_TRUE(spinUntil([&] {
        return a.standingOf(b.user.uid) == Standing::Friends && b.standingOf(a.user.uid) == Standing::Friends;
    }));
    EXPECT_EQ(statusText(a.row(b.user.uid)), QStringLiteral("Arkadaş"));
    EXPECT_EQ(a.row(b.user.uid)->statusLabel()->palette().color(QPalette::WindowText),
              QColor(0x4C, 0xAF, 0x50));

    // Both profiles are read after both screens show the friendship. Accepting must have filled
    // "friends" on each side and emptied the request lists on each side.
    const cloud::UserDocument ofA = profileOf(a, a.user.uid);
    const cloud::UserDocument ofB = profileOf(a, b.user.uid);
    EXPECT_EQ(ofA.friends, QStringList{b.user.uid});
    EXPECT_EQ(ofB.friends, QStringList{a.user.uid});
    EXPECT_TRUE(ofA.sent.isEmpty() && ofA.pending.isEmpty() && ofB.sent.isEmpty() && ofB.pending.isEmpty());

    // The pair's room exists: both may now read its messages, which only its members may.
    for (Person* reader : {&a, &b}) {
        // Unset until a snapshot arrives, which keeps "no answer yet" apart from "refused". A
        // refusal comes as a snapshot that carries an error.
        std::optional<bool> allowed;
        QObject context;
        cloud::Subscription sub =
            cloud::CollectionReference(&reader->db(),
                                       cloud::paths::messages(cloud::privateRoomId(a.user.uid, b.user.uid)))
                .snapshots(&context,
                           [&](const cloud::QuerySnapshot& s) { allowed = !s.error().has_value(); });
        ASSERT_TRUE(spinUntil([&] { return allowed.has_value(); }));
        EXPECT_TRUE(*allowed);
    }
}

TEST_F(FriendsPageTest, WhenBothAskedEachSeesAcceptAndEitherMayAccept) {
    auto [a, b] = twoSearching();
    a.row(b.user.uid)->actionButton()->click();
    ASSERT_TRUE(spinUntil([&] { return b.standingOf(a.user.uid) == Standing::AskedMe; }));
    // B asks too, from another copy of the client.
    request(b, a);
    // Each profile now holds the other person in both "sent" and "pending". AskedMe has to win
    // over IAsked, otherwise both would see a request waiting and neither could accept.
    ASSERT_TRUE(spinUntil([&] {
        return a.standingOf(b.user.uid) == Standing::AskedMe && b.standingOf(a.user.uid) == Standing::AskedMe;
    }));

    // A accepts; pressing twice repeats the same writes.
    a.row(b.user.uid)->actionButton()->click();
    // No event loop runs between the two presses, so the row must still have its accept button
    // here; it goes away when the new standing arrives.
    a.row(b.user.uid)->actionButton()->click();
    ASSERT_TRUE(spinUntil([&] {
        return a.standingOf(b.user.uid) == Standing::Friends && b.standingOf(a.user.uid) == Standing::Friends;
    }));
    const cloud::UserDocument ofB = profileOf(b, b.user.uid);
    // Exactly one entry: the repeated acceptance adds no second copy of the id.
    EXPECT_EQ(ofB.friends, QStringList{a.user.uid});
}

TEST_F(FriendsPageTest, AnAcceptanceWhoseRoomIsRefusedRecordsNoFriendship) {
    auto [a, b] = twoSearching();
    // B asks first here, so it is A who may accept.
    b.row(a.user.uid)->actionButton()->click();
    ASSERT_TRUE(spinUntil([&] { return a.standingOf(b.user.uid) == Standing::AskedMe; }));
    // B takes the request back on another computer. The write is made without running the event
    // loop, so A's screen has not caught up when A accepts.
    test::WsClient elsewhere = connect();
    (void)elsewhere.signIn(b.user.email->toStdString(), std::string(test::kPassword));
    // Only B's own "sent" list is emptied. A's "pending" still names B, which is why A's row keeps
    // offering the acceptance and why the id is still there at the end.
    boost::json::object none;
    none["sent"] = boost::json::array{};
    const auto reply =
        elsewhere.commit(test::uniqueBatchId(), {test::setWrite("users/" + b.user.uid.toStdString(), none)});
    ASSERT_EQ(test::errorCode(reply), "");
    PersonRow* stale = a.row(b.user.uid);
    // Confirms the premise: had A's row already been updated, the click below would test something
    // else.
    ASSERT_EQ(stale->standing(), Standing::AskedMe);
    // Capturing starts before the click, so the message cannot be logged unseen.
    ui::test::MessageCapture log;
    stale->actionButton()->click();
    ASSERT_TRUE(spinUntil([&] { return log.contains(QtCriticalMsg, QStringLiteral("permission-denied")); }))
        << "the refused room write reaches the uncaught-error handler";
    // Time for a friendship batch to reach the server if one were sent after all; reading at once
    // could miss it.
    settle(300ms);
    const cloud::UserDocument mine = profileOf(a, a.user.uid);
    EXPECT_TRUE(mine.friends.isEmpty()) << "the batch after the room was never committed";
    EXPECT_EQ(mine.pending, QStringList{b.user.uid});
}

// The five addresses share one prefix and differ in what follows it, so each search text separates
// a match at the start from one in other case or further along.
TEST_F(FriendsPageTest, TheSearchMatchesTheStartOfTheEmailCaseSensitively) {
    const QString p = prefix();
    Person& viewer = registered(p + QStringLiteral("viewer@example.test"), QStringLiteral("Viewer"));
    registered(p + QStringLiteral("ab.one@example.test"), QStringLiteral("Ab One"));
    registered(p + QStringLiteral("abc@example.test"), std::nullopt);
    registered(p + QStringLiteral("Ab.upper@example.test"), QStringLiteral("Upper"));
    registered(p + QStringLiteral("x.ab@example.test"), QStringLiteral("Later"));
    viewer.open();

    struct Case {
        const char* name;
        QString text;
        int count; // -1: up to the limit, unfiltered
    };
    // After the prefix, "ab" finds ab.one and abc, so 2; Ab.upper differs in case and x.ab has it
    // too late. "Ab" finds only Ab.upper, so 1. Spaces alone count as no search text.
    const std::vector<Case> cases{
        {"ab", p + QStringLiteral("ab"), 2},
        {"Ab", p + QStringLiteral("Ab"), 1},
        {"the whole e-mail", p + QStringLiteral("abc@example.test"), 1},
        {"nobody", p + QStringLiteral("zz"), 0},
        {"spaces only", QStringLiteral("   "), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        viewer.search(c.text);
        const QStringList ids = viewer.page->listedIds();
        if (c.count < 0) {
            // The server may hold people from other tests, so the expected size is worked out:
            // with 35 profiles it is 20, with 12 it is 12. The viewer's own profile counts too.
            EXPECT_EQ(ids.size(), std::min<qsizetype>(20, static_cast<qsizetype>(readUsers(viewer).size())));
        } else {
            EXPECT_EQ(ids.size(), c.count);
        }
        EXPECT_LE(ids.size(), 20);
    }
    // A person without a display name is titled by the e-mail.
    viewer.search(p + QStringLiteral("abc"));
    // Guards the index below: listedIds()[0] needs at least one entry.
    ASSERT_EQ(viewer.page->listedIds().size(), 1);
    const PersonRow* row = viewer.row(viewer.page->listedIds()[0]);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->title(), p + QStringLiteral("abc@example.test"));
}

// A server of its own, so that the unfiltered list holds everybody.
class FriendsPageFreshTest : public FriendsPageTest {};

TEST_F(FriendsPageFreshTest, AProfileWithNeitherNameNorEmailShowsItsIdAndThePictureShowsEveryStanding) {
    const QString p = prefix();
    Person& me = registered(p + QStringLiteral("me@example.test"), QStringLiteral("Ben"));
    Person& friendOf = registered(p + QStringLiteral("deniz@example.test"), QStringLiteral("Deniz Yılmaz"));
    Person& asker = registered(p + QStringLiteral("ece@example.test"), QStringLiteral("Ece Kaya"));
    Person& asked = registered(p + QStringLiteral("mert@example.test"), QStringLiteral("Mert Şahin"));
    registered(p + QStringLiteral("zeynep@example.test"), QStringLiteral("Zeynep Aydın"));
    Person& bare = registered(p + QStringLiteral("bare@example.test"), std::nullopt);
    // Only tokens, as a push registration leaves a profile before registration wrote it.
    const cloud::DocumentReference bareProfile(&bare.db(), cloud::paths::user(bare.user.uid));
    // Merging null over both fields takes away the e-mail that registration wrote, so the row has
    // neither to show and falls back to the id, with an empty subtitle.
    await(bareProfile.set({{"email", Value()}, {"displayName", Value()}}, {true}));

    // The friendship is made the way people make it, by a request and an acceptance. It is sent
    // before the tab opens, so the first result for this person already offers the accept button
    // that is clicked below.
    request(friendOf, me);
    me.open();
    me.search(p + QStringLiteral("deniz"));
    me.row(friendOf.user.uid)->actionButton()->click();
    ASSERT_TRUE(spinUntil([&] { return me.standingOf(friendOf.user.uid) == Standing::Friends; }));
    request(asker, me);
    request(me, asked);

    me.search(QString());
    // Six are registered above: the viewer, the friend, the asker, the one asked, Zeynep and the
    // bare profile. The viewer's zero-height row is among them.
    ASSERT_TRUE(spinUntil([&] { return me.page->listedIds().size() == 6; }));
    const PersonRow* bareRow = me.row(bare.user.uid);
    ASSERT_NE(bareRow, nullptr);
    EXPECT_EQ(bareRow->title(), bare.user.uid);
    EXPECT_TRUE(bareRow->subtitle().isEmpty());
    EXPECT_EQ(me.standingOf(friendOf.user.uid), Standing::Friends);
    EXPECT_EQ(me.standingOf(asker.user.uid), Standing::AskedMe);
    EXPECT_EQ(me.standingOf(asked.user.uid), Standing::IAsked);
    // No request was made in either direction, which is what leaves the bare profile at Strangers.
    EXPECT_EQ(me.standingOf(bare.user.uid), Standing::Strangers);

    me.window->resize(1000, 720);
    // Lets the resized window lay out and paint its rows before the picture is taken.
    settle(300ms);
    const QString dir = QStringLiteral(LUNVIK_SCREENS_SCREENSHOT_DIR);
    EXPECT_TRUE(me.window->grab().save(dir + QStringLiteral("/friends_tab.png")));
}

} // namespace
} // namespace lunvik::screens
