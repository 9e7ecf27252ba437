// The chat screen between two people, each with their own client and window, on a real lunvik-cloud.
#include "cloud/layout.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/bottom_sheet.h"
#include "platform/ui/button.h"
#include "platform/ui/dialog.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/linear_progress.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/list_view.h"
#include "platform/ui/message_capture.h"
#include "platform/ui/navigator.h"
#include "platform/ui/network_image_loader.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/test_http_server.h"
#include "platform/ui/text_field.h"
#include "qt_support/task_wait.h"
#include "screens/chat/chat_page.h"
#include "screens/chat/message_list.h"
#include "support/cloud_fixture.h"
#include "typing.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace lunvik::screens {
namespace {

using namespace std::chrono_literals;
using core::Value;
using test::await;
using test::settle;
using test::spinUntil;

// One person: their own client, signed in, and their own window.
struct Person {
    std::unique_ptr<services::CloudClient> client;
    std::unique_ptr<ui::Navigator> window;
    cloud::SessionUser user;

    cloud::AuthService& auth() const { return client->auth(); }
    cloud::DatabaseService& db() const { return client->database(); }
    cloud::StorageService& storage() const { return client->storage(); }

    // Opens the room on top of a home stand-in and waits for its first result.
    ChatPage* open(const QString& room, QSize size = QSize(1000, 720)) {
        if (!window) {
            window = std::make_unique<ui::Navigator>();
            window->push(new QWidget);
        }
        window->resize(size);
        window->show();
        auto* page = new ChatPage(auth(), db(), storage(), room);
        window->push(page);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_TRUE(spinUntil([&] { return page->messageView()->isVisibleTo(page); }))
            << "the first result never came";
        return page;
    }
    [[nodiscard]] ChatPage* chat() const { return qobject_cast<ChatPage*>(window ? window->top() : nullptr); }
};

// The row of the newest message with this text, or -1.
int rowOf(ChatPage* page, const QString& text) {
    const MessageList& list = page->messages();
    for (int i = 0; i < list.count(); ++i) {
        if (cloud::readString(list.at(i).data->find("text")) == text) {
            return i;
        }
    }
    return -1;
}

cloud::MessageDocument messageAt(ChatPage* page, int row) {
    return cloud::MessageDocument::read(*page->messages().at(row).data);
}

using test::typeInto;

void pressEnter(ui::TextField* field) {
    QTest::keyClick(field->lineEdit(), Qt::Key_Return);
}

// The centre of a row's bubble in the list's viewport, once the row is in view.
QPoint bubbleCentre(ChatPage* page, int row) {
    const QRect rect = page->messageView()->rowRect(row);
    EXPECT_FALSE(rect.isNull()) << "row " << row << " is not in view";
    return rect.topLeft() + page->messages().layoutAt(row).bubble.center();
}

void rightClick(ChatPage* page, int row) {
    QTest::mouseClick(page->messageView()->viewport(), Qt::RightButton, Qt::NoModifier,
                      bubbleCentre(page, row));
}

void longPress(ChatPage* page, int row) {
    QWidget* viewport = page->messageView()->viewport();
    const QPoint at = bubbleCentre(page, row);
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, at);
    QTest::qWait(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 150);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, at);
}

ui::BottomSheet* openSheet(const Person& p) {
    ui::BottomSheet* sheet = p.window->findChild<ui::BottomSheet*>();
    return sheet != nullptr && sheet->isOpen() ? sheet : nullptr;
}

ui::ListTile* sheetAction(ui::BottomSheet* sheet, const QString& title) {
    for (ui::ListTile* tile : sheet->findChildren<ui::ListTile*>()) {
        if (tile->title() == title) {
            return tile;
        }
    }
    return nullptr;
}

ui::Button* dialogButton(ui::Dialog* dialog, const QString& text) {
    for (ui::Button* b : dialog->findChildren<ui::Button*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

QString unique(const char* text) {
    static int n = 0;
    return QStringLiteral("%1 #%2-%3")
        .arg(QString::fromUtf8(text))
        .arg(QCoreApplication::applicationPid())
        .arg(++n);
}

class ChatPageTest : public test::CloudTest {
protected:
    static QUrl url() { return QUrl(QString::fromStdString("ws://" + server().address() + "/v1/ws")); }

    void TearDown() override {
        for (Person* p : {&_a, &_b}) {
            p->window.reset();
        }
        settle(50ms);
        for (Person* p : {&_a, &_b}) {
            p->client.reset();
        }
        test::CloudTest::TearDown();
    }

    static Person signUp(const char* prefix, std::optional<QString> displayName) {
        Person p;
        p.client = std::make_unique<services::CloudClient>(url());
        const QString email = QString::fromStdString(test::uniqueEmail(prefix));
        await(p.auth().createUserWithEmailAndPassword(email, QString::fromLatin1(test::kPassword.data())));
        if (displayName) {
            await(p.auth().updateDisplayName(*displayName));
        }
        p.user = *p.auth().currentUser();
        return p;
    }

    // A message written as the screen writes it, without the screen.
    static cloud::DocumentReference post(Person& p, const QString& room, QMap<QString, QString> content) {
        const cloud::CollectionReference messages(&p.db(), cloud::paths::messages(room));
        return await(messages.add(cloud::MessageDocument::create(content, p.user)));
    }

    Person _a;
    Person _b;
};

TEST_F(ChatPageTest, TwoPeopleChatLiveWithReadReceiptsEditsAndDeletes) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    ChatPage* a = _a.open(QStringLiteral("Genel"));
    ChatPage* b = _b.open(QStringLiteral("Genel"));
    EXPECT_EQ(a->appBar()->title(), QStringLiteral("Oda: Genel"));

    // A sends; the first result A's list shows is the local copy, with an empty time.
    const QString text = unique("Merhaba Bora, nasılsın?");
    std::vector<QString> timesWhilePending;
    QObject::connect(a, &ChatPage::messagesChanged, a, [&] {
        const int row = rowOf(a, text);
        if (row >= 0 && a->messages().at(row).seq == 0) {
            timesWhilePending.push_back(a->messages().layoutAt(row).time.text);
        }
    });
    typeInto(a->composer(), QStringLiteral("  ") + text + QStringLiteral(" "));
    pressEnter(a->composer());
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, text) == 0 && a->messages().at(0).seq != 0; }));
    EXPECT_TRUE(a->composer()->text().isEmpty());
    ASSERT_FALSE(timesWhilePending.empty()) << "the message showed before the server had it";
    for (const QString& t : timesWhilePending) {
        EXPECT_TRUE(t.isEmpty());
    }
    EXPECT_FALSE(a->messages().layoutAt(0).time.text.isEmpty()) << "the server's time once confirmed";

    // B sees it at once, as another person's bubble; drawing it marks it seen.
    ASSERT_TRUE(spinUntil([&] { return rowOf(b, text) == 0; }));
    const BubbleLayout seenByB = b->messages().layoutAt(0);
    EXPECT_FALSE(seenByB.mine);
    EXPECT_EQ(seenByB.name.text, QStringLiteral("Ayşe"));
    EXPECT_FALSE(b->messageView()->rowRect(0).isNull()) << "drawn at the bottom";
    EXPECT_EQ(b->messageView()->rowRect(0).bottom() + 1, b->messageView()->viewport()->height());

    // A's tick turns double once B's mark arrives.
    ASSERT_TRUE(spinUntil([&] {
        const int row = rowOf(a, text);
        return row >= 0 && a->messages().layoutAt(row).ticks.text == QStringLiteral(" ✓✓");
    }));
    const cloud::MessageDocument sent = messageAt(a, rowOf(a, text));
    EXPECT_EQ(sent.seenBy, (QStringList{_a.user.uid, _b.user.uid}));
    EXPECT_EQ(sent.user, QStringLiteral("Ayşe"));
    EXPECT_EQ(sent.text, text);

    // B cannot open the actions of A's message, either way.
    rightClick(b, rowOf(b, text));
    longPress(b, rowOf(b, text));
    settle(300ms);
    EXPECT_EQ(openSheet(_b), nullptr);

    // A edits: the sheet, then the dialog holding the text; the saved text is trimmed.
    rightClick(a, rowOf(a, text));
    ui::BottomSheet* sheet = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (sheet = openSheet(_a)) != nullptr; }));
    ASSERT_NE(sheetAction(sheet, QStringLiteral("Sil")), nullptr);
    ASSERT_NE(sheetAction(sheet, QStringLiteral("Düzenle")), nullptr);
    sheetAction(sheet, QStringLiteral("Düzenle"))->click();
    ui::Dialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = _a.window->findChild<ui::Dialog*>()) != nullptr; }));
    EXPECT_EQ(dialog->title(), QStringLiteral("Mesajı düzenle"));
    auto* field = dialog->findChild<ui::TextField*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), text);
    ASSERT_TRUE(spinUntil([&] { return openSheet(_a) == nullptr; })) << "the sheet closes first";
    pressEnter(field);
    settle(100ms);
    EXPECT_TRUE(dialog->isVisible()) << "Enter does nothing";
    const QString edited = unique("düzeltildi");
    field->setText(QStringLiteral("  ") + edited + QStringLiteral("  "));
    dialogButton(dialog, QStringLiteral("Kaydet"))->click();
    ASSERT_TRUE(spinUntil([&] { return rowOf(b, edited) >= 0; })) << "B sees the edit";
    EXPECT_EQ(rowOf(b, text), -1);

    // A deletes with a long press: at once, no confirmation; both lists lose it.
    longPress(a, rowOf(a, edited));
    ASSERT_TRUE(spinUntil([&] { return (sheet = openSheet(_a)) != nullptr; }));
    QPointer<ui::BottomSheet> deleting = sheet;
    sheetAction(sheet, QStringLiteral("Sil"))->click();
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, edited) == -1 && rowOf(b, edited) == -1; }));
    ASSERT_TRUE(spinUntil([&] { return deleting.isNull() || !deleting->isOpen(); }))
        << "closed after the delete";
}

// Opens "Düzenle" on one's own row and gives the dialog.
ui::Dialog* openEditDialog(Person& p, ChatPage* page, int row) {
    rightClick(page, row);
    ui::BottomSheet* sheet = nullptr;
    EXPECT_TRUE(spinUntil([&] { return (sheet = openSheet(p)) != nullptr; }));
    if (sheet == nullptr) {
        return nullptr;
    }
    sheetAction(sheet, QStringLiteral("Düzenle"))->click();
    ui::Dialog* dialog = nullptr;
    EXPECT_TRUE(spinUntil([&] {
        dialog = p.window->findChild<ui::Dialog*>();
        return dialog != nullptr && dialog->isVisible();
    }));
    return dialog;
}

TEST_F(ChatPageTest, EditingKeepsWhatWasNotSavedAndSavesWhatWas) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Oyun");
    const QString text = unique("ilk hali");
    const QString image = QStringLiteral("http://127.0.0.1:9/images/kedi.png");
    post(_a, room, {{QStringLiteral("imageUrl"), image}});
    post(_a, room, {{QStringLiteral("text"), text}});
    ChatPage* page = _a.open(room);
    ASSERT_EQ(rowOf(page, text), 0);

    struct Case {
        const char* name;
        int row; // 0: the text message, 1: the image message
        std::function<void(ui::Dialog*)> close;
        std::optional<QString> stored; // the text afterwards; nullopt: unchanged
    };
    const QString caption = unique("açıklama");
    const std::vector<Case> cases{
        {"İptal", 0,
         [](ui::Dialog* d) {
             d->findChild<ui::TextField*>()->setText(QStringLiteral("başka"));
             dialogButton(d, QStringLiteral("İptal"))->click();
         },
         std::nullopt},
        {"Escape", 0,
         [](ui::Dialog* d) {
             d->findChild<ui::TextField*>()->setText(QStringLiteral("başka"));
             QTest::keyClick(d->findChild<ui::TextField*>()->lineEdit(), Qt::Key_Escape);
         },
         std::nullopt},
        {"an empty field", 0,
         [](ui::Dialog* d) {
             d->findChild<ui::TextField*>()->setText(QStringLiteral("   "));
             dialogButton(d, QStringLiteral("Kaydet"))->click();
         },
         QString()},
        {"text on an image message", 1,
         [&](ui::Dialog* d) {
             EXPECT_TRUE(d->findChild<ui::TextField*>()->text().isEmpty()) << "no text yet";
             d->findChild<ui::TextField*>()->setText(caption);
             dialogButton(d, QStringLiteral("Kaydet"))->click();
         },
         caption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::MapPtr before = page->messages().at(c.row).data;
        ui::Dialog* dialog = openEditDialog(_a, page, c.row);
        ASSERT_NE(dialog, nullptr);
        QPointer<ui::Dialog> open = dialog;
        c.close(dialog);
        ASSERT_TRUE(QTest::qWaitFor([&] { return open.isNull() || !open->isVisible(); }));
        if (!c.stored) {
            settle(300ms);
            EXPECT_EQ(page->messages().at(c.row).data, before) << "nothing written";
            continue;
        }
        ASSERT_TRUE(spinUntil([&] {
            const auto& m = page->messages().at(c.row);
            return m.data != before && m.seq != 0 && cloud::readString(m.data->find("text")) == *c.stored;
        }));
        const BubbleLayout b = page->messages().layoutAt(c.row);
        EXPECT_EQ(b.hasText, !c.stored->isEmpty());
        EXPECT_EQ(b.hasImage, c.row == 1) << "an image stays";
    }
}

TEST_F(ChatPageTest, AFailedDeleteLeavesTheSheetOpen) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString text = unique("silinemez");
    post(_a, QStringLiteral("Genel"), {{QStringLiteral("text"), text}});
    ChatPage* page = _a.open(QStringLiteral("Genel"));
    ASSERT_EQ(rowOf(page, text), 0);
    rightClick(page, 0);
    ui::BottomSheet* sheet = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (sheet = openSheet(_a)) != nullptr; }));
    QPointer<ui::BottomSheet> guard = sheet;

    // Signed out, the server refuses the delete.
    await(_a.auth().signOut());
    ui::test::MessageCapture log;
    sheetAction(sheet, QStringLiteral("Sil"))->click();
    ASSERT_TRUE(spinUntil([&] { return log.contains(QtCriticalMsg, QStringLiteral("Uncaught")); }));
    settle(400ms);
    ASSERT_FALSE(guard.isNull());
    EXPECT_TRUE(guard->isOpen());

    // Nothing was lost: signed in again, the room still has it.
    await(_a.auth().signInWithEmailAndPassword(*_a.user.email, QString::fromLatin1(test::kPassword.data())));
    ChatPage* again = _a.open(QStringLiteral("Genel"));
    EXPECT_GE(rowOf(again, text), 0);
}

TEST_F(ChatPageTest, TheServerRefusesAnotherPersonsEditAndDelete) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", std::nullopt);
    const QString text = unique("benim mesajım");
    const cloud::DocumentReference mine = post(_a, QStringLiteral("Oyun"), {{QStringLiteral("text"), text}});
    const cloud::DocumentReference forged(&_b.db(), mine.path());

    const std::vector<std::pair<const char*, std::function<QCoro::Task<>()>>> attempts{
        {"edit",
         [&] {
             return forged.update({{"text", Value("değiştirildi")}});
         }},
        {"delete", [&] { return forged.remove(); }},
        {"seenBy of someone else",
         [&] {
             return forged.update({{"seenBy", Value(core::Array{Value("x"), Value("y")})}});
         }},
    };
    for (const auto& [name, attempt] : attempts) {
        SCOPED_TRACE(name);
        try {
            await(attempt());
            ADD_FAILURE() << "the server allowed it";
        } catch (const cloud::CloudException& e) {
            EXPECT_EQ(e.code(), QStringLiteral("permission-denied"));
        }
    }
    // What B may do: add themself to seenBy.
    await(forged.update({{"seenBy", cloud::FieldValue::arrayUnion({Value(_b.user.uid.toStdString())})}}));

    ChatPage* a = _a.open(QStringLiteral("Oyun"));
    ASSERT_TRUE(spinUntil([&] {
        const int row = rowOf(a, text);
        return row >= 0 && a->messages().layoutAt(row).ticks.text == QStringLiteral(" ✓✓");
    }));
}

TEST_F(ChatPageTest, TheComposerSendsTrimmedTextAndKeepsWhatItCannotSend) {
    _a = signUp("ayse", std::nullopt);
    ChatPage* page = _a.open(QStringLiteral("Arkadaşlar"));
    ui::TextField* composer = page->composer();
    EXPECT_EQ(composer->hint(), QStringLiteral("Mesaj yaz..."));
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Gönder"));
    EXPECT_EQ(page->sendButton()->iconName(), QStringLiteral("send"));
    EXPECT_EQ(page->imageButton()->toolTip(), QStringLiteral("Resim"));
    EXPECT_EQ(page->fileButton()->toolTip(), QStringLiteral("Dosya"));

    struct Case {
        const char* name;
        QString typed;
        bool byEnter;
        QString stored; // empty: nothing is sent
        QString left;   // the composer afterwards
    };
    const QString word = unique("selam");
    const std::vector<Case> cases{
        {"only spaces", QStringLiteral("   "), false, {}, QStringLiteral("   ")},
        {"nothing", QString(), true, {}, QString()},
        {"spaces around, by the button", QStringLiteral("  ") + word + QStringLiteral("\t"), false, word, {}},
        {"spaces around, by Enter", QStringLiteral(" ") + word + QStringLiteral("!  "), true, word + "!", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = page->messages().count();
        composer->setText(c.typed);
        c.byEnter ? pressEnter(composer) : page->sendButton()->click();
        if (c.stored.isEmpty()) {
            settle(200ms);
            EXPECT_EQ(page->messages().count(), before);
            EXPECT_FALSE(page->isSending());
        } else {
            ASSERT_TRUE(
                spinUntil([&] { return rowOf(page, c.stored) == 0 && page->messages().at(0).seq != 0; }));
            const cloud::MessageDocument m = messageAt(page, 0);
            EXPECT_EQ(m.user, _a.user.email) << "no display name: the e-mail";
            EXPECT_EQ(m.uid, _a.user.uid);
            EXPECT_FALSE(m.imageUrl || m.fileUrl || m.fileName);
            EXPECT_EQ(m.seenBy, QStringList{_a.user.uid});
            EXPECT_EQ(page->messages().layoutAt(0).ticks.text, QStringLiteral(" ✓"));
        }
        EXPECT_EQ(composer->text(), c.left);
    }

    // While a send runs: the buttons are off and the hint says so, but Enter still sends; the flag
    // falls when the first send ends.
    const QString first = unique("birinci");
    const QString second = unique("ikinci");
    composer->setText(first);
    page->sendButton()->click();
    EXPECT_TRUE(page->isSending());
    EXPECT_FALSE(page->sendButton()->isEnabled());
    EXPECT_FALSE(page->imageButton()->isEnabled());
    EXPECT_FALSE(page->fileButton()->isEnabled());
    EXPECT_TRUE(composer->isEnabled());
    EXPECT_EQ(composer->hint(), QStringLiteral("Gönderiliyor..."));
    composer->setText(second);
    pressEnter(composer);
    ASSERT_TRUE(
        spinUntil([&] { return rowOf(page, first) >= 0 && rowOf(page, second) >= 0 && !page->isSending(); }));
    EXPECT_TRUE(page->sendButton()->isEnabled());
    EXPECT_TRUE(page->imageButton()->isEnabled());
    EXPECT_EQ(composer->hint(), QStringLiteral("Mesaj yaz..."));
}

TEST_F(ChatPageTest, ARoomThePersonMayNotUseShowsProgressAndKeepsTheText) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    ui::test::MessageCapture log;
    _a.window = std::make_unique<ui::Navigator>();
    _a.window->resize(1000, 720);
    _a.window->show();
    auto* page = new ChatPage(_a.auth(), _a.db(), _a.storage(), QStringLiteral("someone_else"));
    _a.window->push(page);
    EXPECT_TRUE(page->progressIndicator()->isVisibleTo(page)) << "until the first result";
    ASSERT_TRUE(spinUntil([&] { return log.contains(QtCriticalMsg, QStringLiteral("permission-denied")); }))
        << "the failed query reaches the uncaught-error handler";
    EXPECT_TRUE(page->progressIndicator()->isVisibleTo(page)) << "and after the failure";
    EXPECT_FALSE(page->messageView()->isVisibleTo(page));

    const int failures = static_cast<int>(log.messages().size());
    page->composer()->setText(QStringLiteral("kaybolmasın"));
    page->sendButton()->click();
    ASSERT_TRUE(
        spinUntil([&] { return static_cast<int>(log.messages().size()) > failures && !page->isSending(); }));
    EXPECT_EQ(page->composer()->text(), QStringLiteral("kaybolmasın"));
    EXPECT_TRUE(page->sendButton()->isEnabled());
}

TEST_F(ChatPageTest, OnlyMessagesThatComeIntoViewAreMarkedSeen) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString tag = unique("geçmiş");
    std::vector<cloud::DocumentReference> posted;
    for (int i = 0; i < 40; ++i) {
        posted.push_back(
            post(_a, QStringLiteral("Genel"), {{QStringLiteral("text"), tag + QString::number(i)}}));
    }
    ChatPage* b = _b.open(QStringLiteral("Genel"), QSize(600, 400));
    const QString me = _b.user.uid;
    auto seenByMe = [&](const QString& text) {
        const int row = rowOf(b, text);
        return row >= 0 && messageAt(b, row).seenBy.contains(me);
    };
    ASSERT_TRUE(spinUntil([&] { return seenByMe(tag + QStringLiteral("39")); }));
    settle(300ms);
    EXPECT_FALSE(seenByMe(tag + QStringLiteral("0"))) << "never drawn, never marked";
    int marked = 0;
    for (int i = 0; i < 40; ++i) {
        marked += seenByMe(tag + QString::number(i)) ? 1 : 0;
    }
    EXPECT_LE(marked, b->messageView()->builtRowCount() + 1);

    // Scrolling up draws older rows, and marks them.
    b->messageView()->scrollBy(100'000);
    ASSERT_TRUE(spinUntil([&] { return seenByMe(tag + QStringLiteral("0")); }));
    // A's own messages are never marked by A.
    ChatPage* a = _a.open(QStringLiteral("Genel"));
    settle(300ms);
    const cloud::MessageDocument newest = messageAt(a, rowOf(a, tag + QStringLiteral("39")));
    EXPECT_EQ(newest.seenBy, (QStringList{_a.user.uid, me}));
}

TEST_F(ChatPageTest, LeavingTheRoomEndsItsLiveQuery) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    ChatPage* a = _a.open(QStringLiteral("Oyun"));
    ChatPage* b = _b.open(QStringLiteral("Oyun"));
    int changeEvents = 0;
    QObject::connect(&_a.client->connection(), &services::CloudConnection::eventReceived, _a.client.get(),
                     [&](const core::wire::ServerFrame& frame) {
                         changeEvents += std::holds_alternative<core::wire::ChangesEvent>(frame) ? 1 : 0;
                     });
    const QString before = unique("önce");
    b->composer()->setText(before);
    b->sendButton()->click();
    ASSERT_TRUE(spinUntil([&] { return changeEvents > 0; })) << "A's query follows the room";

    QPointer<ChatPage> left = a;
    ASSERT_TRUE(_a.window->pop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return left.isNull(); })) << "the screen goes";
    settle(300ms);
    const int seen = changeEvents;
    const QString after = unique("sonra");
    b->composer()->setText(after);
    b->sendButton()->click();
    ASSERT_TRUE(
        spinUntil([&] { return rowOf(b, after) >= 0 && b->messages().at(rowOf(b, after)).seq != 0; }));
    settle(300ms);
    EXPECT_EQ(changeEvents, seen) << "the server no longer sends the room to A";
}

TEST_F(ChatPageTest, WritesAPictureOfARoomWithTextImageAndFileMessages) {
    ui::test::TestHttpServer http;
    http.route(QStringLiteral("/images/kedi.png"),
               {200, "image/png", ui::test::pngBytes(360, 240, QColor(0xFF, 0xA7, 0x26))});
    http.route(QStringLiteral("/avatars/bora.png"),
               {200, "image/png", ui::test::pngBytes(64, 64, QColor(0x43, 0xA0, 0x47))});
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    await(_b.auth().updatePhotoURL(http.url(QStringLiteral("/avatars/bora.png")).toString()));
    _b.user = *_b.auth().currentUser();
    const QString room = QStringLiteral("Arkadaşlar");
    post(_a, room, {{QStringLiteral("text"), QStringLiteral("Selam! Akşam oyuna geliyor musun?")}});
    post(_b, room,
         {{QStringLiteral("text"), QStringLiteral("Tabii 😊 Saat kaçta? Bu arada dün konuştuğumuz planı da "
                                                  "gönderiyorum, bir göz atarsın.")}});
    post(_b, room,
         {{QStringLiteral("fileUrl"), http.url(QStringLiteral("/files/plan.pdf")).toString()},
          {QStringLiteral("fileName"), QStringLiteral("plan.pdf")}});
    post(_b, room, {{QStringLiteral("imageUrl"), http.url(QStringLiteral("/images/kedi.png")).toString()}});
    post(_a, room, {{QStringLiteral("text"), QStringLiteral("Çok tatlı! 21:00 gibi başlarız.")}});

    ChatPage* b = _b.open(room);
    ChatPage* a = _a.open(room);
    ASSERT_TRUE(spinUntil([&] {
        return http.requests(QStringLiteral("/images/kedi.png")) > 0 &&
               http.requests(QStringLiteral("/avatars/bora.png")) > 0;
    }));
    // The newest of A's messages is seen by B once B's screen drew it.
    ASSERT_TRUE(spinUntil([&] { return a->messages().layoutAt(0).ticks.text == QStringLiteral(" ✓✓"); }));
    settle(500ms);
    const BubbleLayout image = a->messages().layoutAt(1);
    EXPECT_TRUE(image.hasImage);
    EXPECT_EQ(image.image.size(), QSize(360, 240)) << "shown at its own size once loaded";
    const BubbleLayout file = a->messages().layoutAt(2);
    EXPECT_TRUE(file.hasFile);
    EXPECT_EQ(file.fileLabel.text, QStringLiteral("plan.pdf"));
    QWidget* viewport = a->messageView()->viewport();
    const QPoint onLink = a->messageView()->rowRect(2).topLeft() + file.fileRow.center();
    auto hover = [&](QPoint at) {
        QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
    };
    hover(onLink);
    EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor) << "the link shows it can be clicked";
    hover(a->messageView()->rowRect(2).topLeft() + file.bubble.topLeft() + QPoint(2, 2));
    EXPECT_NE(viewport->cursor().shape(), Qt::PointingHandCursor);
    const QString dir = QStringLiteral(LUNVIK_SCREENS_SCREENSHOT_DIR);
    EXPECT_TRUE(_a.window->grab().save(dir + QStringLiteral("/chat_room.png")));
    EXPECT_TRUE(_b.window->grab().save(dir + QStringLiteral("/chat_room_other_side.png")));
    (void)b;

    // Newer messages push the image out of view: its pixmap goes; scrolling back brings it again.
    EXPECT_EQ(a->messages().keptImageCount(), 1);
    for (int i = 0; i < 10; ++i) {
        post(_a, room, {{QStringLiteral("text"), QStringLiteral("satır %1").arg(i)}});
    }
    const int imageRow = 11;
    ASSERT_TRUE(spinUntil(
        [&] { return a->messages().count() > imageRow && a->messages().layoutAt(imageRow).hasImage; }));
    settle(100ms);
    ASSERT_TRUE(a->messageView()->rowRect(imageRow).isNull());
    EXPECT_EQ(a->messages().keptImageCount(), 0);
    a->messageView()->scrollBy(a->messageView()->viewport()->height());
    ASSERT_TRUE(spinUntil([&] { return !a->messageView()->rowRect(imageRow).isNull(); }));
    a->messageView()->viewport()->repaint();
    EXPECT_EQ(a->messages().keptImageCount(), 1);
}

// The open file dialog, once it shows.
QFileDialog* openFileDialog() {
    QFileDialog* found = nullptr;
    (void)spinUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
                found = d;
            }
        }
        return found != nullptr;
    });
    return found;
}

TEST_F(ChatPageTest, PickedImagesAndFilesReachTheOtherScreenAndACancelSendsNothing) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Oyun");
    ChatPage* a = _a.open(room);
    ChatPage* b = _b.open(room);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString imagePath = dir.filePath(QStringLiteral("kedi resmi.png"));
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor(0x42, 0xA5, 0xF5));
    ASSERT_TRUE(picture.save(imagePath));
    const QString filePath = dir.filePath(QStringLiteral("plan.pdf"));
    {
        QFile f(filePath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(16 * 1024 * 1024 + 17, 'p'));
    }
    // The newest confirmed message with this field among those that came after `seen`.
    std::set<std::string> seen;
    for (int i = 0; i < b->messages().count(); ++i) {
        seen.insert(b->messages().at(i).id);
    }
    auto lastOf = [&seen](ChatPage* page, const char* field) -> std::optional<cloud::MessageDocument> {
        for (int i = 0; i < page->messages().count(); ++i) {
            const core::Document& d = page->messages().at(i);
            if (!seen.contains(d.id) && cloud::readString(d.data->find(field)) && d.seq != 0) {
                return messageAt(page, i);
            }
        }
        return std::nullopt;
    };
    const int before = b->messages().count();

    // A cancelled chooser sends nothing and leaves the buttons as they were.
    a->imageButton()->click();
    QFileDialog* cancelled = openFileDialog();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_FALSE(a->isSending()) << "a chooser is not a send";
    EXPECT_TRUE(a->sendButton()->isEnabled());
    cancelled->reject();
    settle(300ms);
    EXPECT_EQ(b->messages().count(), before);
    EXPECT_FALSE(a->isSending());

    // An image: the chooser offers the image formats; the message carries its URL only.
    a->imageButton()->click();
    QFileDialog* images = openFileDialog();
    ASSERT_NE(images, nullptr);
    EXPECT_EQ(
        images->nameFilters(),
        QStringList{QStringLiteral("Images (*.jpg *.jpeg *.png *.bmp *.webp *.gif *.tif *.tiff *.apng)")});
    images->selectFile(imagePath);
    static_cast<QDialog*>(images)->accept(); // QFileDialog hides it; the dialog takes the selected file
    ASSERT_TRUE(spinUntil([&] { return lastOf(b, "imageUrl").has_value(); })) << "B sees the image message";
    const cloud::MessageDocument image = *lastOf(b, "imageUrl");
    EXPECT_FALSE(image.text || image.fileUrl || image.fileName);
    EXPECT_TRUE(image.imageUrl->startsWith(QStringLiteral("http://127.0.0.1:")));
    int lastKind = -1; // what the row showed last, for the message when it never loads
    int row = -1;
    QSize lastSize;
    ASSERT_TRUE(spinUntil([&] {
        for (int i = 0; i < b->messages().count(); ++i) {
            const BubbleLayout& l = b->messages().layoutAt(i);
            if (l.hasImage && l.imageUrl == *image.imageUrl) {
                lastKind = static_cast<int>(l.imageKind);
                lastSize = l.image.size();
                row = i;
                return l.imageKind == ImageState::Kind::Loaded && l.image.size() == QSize(320, 200);
            }
        }
        return false;
    })) << "drawn inline at its own size; row "
        << row << " of " << b->messages().count() << " showed image state " << lastKind << " at "
        << lastSize.width() << "x" << lastSize.height() << "; rows "
        << b->messageView()->realizedRange().first << " to " << b->messageView()->realizedRange().second
        << " realized, view visible " << b->messageView()->isVisible() << ", window "
        << b->window()->isVisible();
    ASSERT_TRUE(spinUntil([&] { return !a->isSending(); }));

    // A file: a dialog of its own with no title and the one filter; the window stays usable.
    a->fileButton()->click();
    QFileDialog* files = openFileDialog();
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->parentWidget(), nullptr);
    EXPECT_TRUE(files->windowTitle().isEmpty() || files->windowTitle() == QStringLiteral("Open"));
    EXPECT_EQ(files->nameFilters(), QStringList{QStringLiteral("All Files (*.*)")});
    EXPECT_EQ(files->windowModality(), Qt::NonModal);
    files->selectFile(filePath);
    static_cast<QDialog*>(files)->accept();
    ASSERT_TRUE(spinUntil([&] { return a->isSending(); })) << "the upload starts once the chooser answered";
    EXPECT_FALSE(a->sendButton()->isEnabled());
    EXPECT_FALSE(a->imageButton()->isEnabled());
    EXPECT_TRUE(a->uploadProgress()->isVisible()) << "the upload's progress shows under the title bar";
    ASSERT_TRUE(spinUntil([&] { return lastOf(b, "fileUrl").has_value(); })) << "B sees the file message";
    const cloud::MessageDocument file = *lastOf(b, "fileUrl");
    EXPECT_EQ(file.fileName, QStringLiteral("plan.pdf"));
    EXPECT_FALSE(file.text || file.imageUrl);
    ASSERT_TRUE(spinUntil([&] { return !a->isSending(); }));
    EXPECT_FALSE(a->uploadProgress()->isVisible());

    // Opened again, the room finds the picture loaded already: its bubble takes the picture's own
    // size all the same.
    ChatPage* again = _b.open(room);
    EXPECT_TRUE(spinUntil([&] {
        for (int i = 0; i < again->messages().count(); ++i) {
            const BubbleLayout& l = again->messages().layoutAt(i);
            if (l.hasImage && l.imageUrl == *image.imageUrl) {
                return l.imageKind == ImageState::Kind::Loaded && l.image.size() == QSize(320, 200);
            }
        }
        return false;
    })) << "a picture loaded before stays at the placeholder's size";
}

// The list's own rules, without a server: which rows count as drawn, for marking them seen.
TEST(MessageListTest, OnlyOthersMessagesInViewAreReportedEachTimeTheyAreDrawn) {
    ui::ListView view;
    view.resize(600, 300);
    const cloud::SessionUser me{QStringLiteral("me"), std::nullopt, std::nullopt, std::nullopt};
    MessageList list(&view, [&] { return std::optional(me); });
    std::vector<std::string> shown;
    list.setOnShown([&](const core::Document& d) { shown.push_back(d.id); });
    auto doc = [](std::string id, const char* uid, const char* text) {
        core::Map data{
            {"text", Value(text)}, {"uid", Value(uid)}, {"seenBy", Value(core::Array{Value(uid)})}};
        return core::Document{std::move(id), std::make_shared<const core::Map>(std::move(data)), 1};
    };
    std::vector<core::Document> docs;
    for (int i = 0; i < 200; ++i) {
        docs.push_back(doc("m" + std::to_string(i), i % 3 == 0 ? "me" : "other", "merhaba"));
    }
    list.reset(docs);
    ASSERT_EQ(list.count(), 200);
    EXPECT_EQ(list.at(0).id, "m0");
    EXPECT_EQ(list.at(199).id, "m199");
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    settle(50ms);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(view.realizedRange().first, 0);
    for (const std::string& id : shown) {
        const int index = std::stoi(id.substr(1));
        EXPECT_NE(index % 3, 0) << id << " is mine";
        EXPECT_LT(index, 20) << id << " was never near the view";
    }

    // A change to a row in view draws it again; a new row at the bottom is drawn at once.
    shown.clear();
    core::Change modified{core::ChangeType::Modified, doc("m1", "other", "düzeltildi"), 1, 1};
    core::Change added{core::ChangeType::Added, doc("yeni", "other", "yeni"), -1, 0};
    list.apply({modified, added});
    settle(50ms);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "m1"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "yeni"), shown.end());
    EXPECT_EQ(list.count(), 201);
    EXPECT_EQ(list.at(0).id, "yeni");
    EXPECT_EQ(list.at(2).id, "m1");
    EXPECT_EQ(cloud::readString(list.at(2).data->find("text")), QStringLiteral("düzeltildi"));

    // Moved, removed in the middle and at the ends: the rows follow the changes in order.
    list.apply({core::Change{core::ChangeType::Modified, doc("m5", "other", "taşındı"), 6, 0},
                core::Change{core::ChangeType::Removed, doc("m99", "other", "merhaba"), 100, -1},
                core::Change{core::ChangeType::Removed, doc("m199", "other", "merhaba"), 199, -1},
                core::Change{core::ChangeType::Removed, doc("m5", "other", "taşındı"), 0, -1}});
    EXPECT_EQ(list.count(), 198);
    EXPECT_EQ(view.count(), 198);
    std::vector<std::string> ids;
    for (int i = 0; i < list.count(); ++i) {
        ids.push_back(list.at(i).id);
    }
    std::vector<std::string> expected{"yeni"};
    for (int i = 0; i < 200; ++i) {
        if (i != 5 && i != 99 && i != 199) {
            expected.push_back("m" + std::to_string(i));
        }
    }
    EXPECT_EQ(ids, expected);
}

} // namespace
} // namespace lunvik::screens
