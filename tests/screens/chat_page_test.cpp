// The chat screen between two people, each with their own client and window, on a real lunvik-cloud.
#include "cloud/layout.h"
#include "cloud/message_size.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/bottom_sheet.h"
#include "platform/ui/button.h"
#include "platform/ui/dialog.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/image_viewer.h"
#include "platform/ui/linear_progress.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/list_view.h"
#include "platform/ui/message_capture.h"
#include "platform/ui/navigator.h"
#include "platform/ui/network_image_loader.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/test_http_server.h"
#include "platform/ui/text_area.h"
#include "platform/ui/text_field.h"
#include "platform/ui/theme.h"
#include "qt_support/task_wait.h"
#include "screens/chat/chat_page.h"
#include "screens/chat/jump_button.h"
#include "screens/chat/message_list.h"
#include "support/cloud_fixture.h"
#include "typing.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLine>
#include <QToolTip>
#include <QWheelEvent>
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
    // Members are destroyed in reverse order, so the window and the pages in it go before the
    // client whose services they were built with. Move assignment runs the other way, client
    // first, so a Person is replaced only while its window is still null, as it is when a test
    // stores the result of signUp.
    std::unique_ptr<services::CloudClient> client;
    std::unique_ptr<ui::Navigator> window;
    // A copy of the account taken when signUp ends, not a live view. Messages written through post
    // take their author details from it, so a test that changes the profile afterwards has to read
    // currentUser again.
    cloud::SessionUser user;

    // Hands out a reference into the client, so it is valid while the client lives and must not be
    // called on a Person that has not been signed up, where the client is null.
    cloud::AuthService& auth() const { return client->auth(); }
    cloud::DatabaseService& db() const { return client->database(); }
    cloud::StorageService& storage() const { return client->storage(); }

    // Opens the room on top of a home stand-in and waits for its first result.
    ChatPage* open(const QString& room, QSize size = QSize(1000, 720)) {
        // The window is made on the first call and reused by later ones, so opening a second room
        // stacks another page over the first instead of replacing it. The plain widget at the
        // bottom leaves something to return to when the chat page is popped.
        if (!window) {
            window = std::make_unique<ui::Navigator>();
            window->push(new QWidget);
        }
        window->resize(size);
        window->show();
        // The navigator takes the page over: the test on leaving a room sees it deleted after a
        // pop. The pointer returned here therefore owns nothing and dies with the window or with a
        // pop.
        auto* page = new ChatPage(auth(), db(), storage(), room);
        window->push(page);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The message view stays hidden until the room's query has given a result, so its
        // visibility is the signal to wait for. A room the server refuses would run into the
        // timeout here, which is why the tests of such rooms build the page by hand. EXPECT is
        // used because ASSERT cannot return from a function that has a value to give.
        EXPECT_TRUE(spinUntil([&] { return page->messageView()->isVisibleTo(page); }))
            << "the first result never came";
        return page;
    }
    // Gives null when there is no window yet or when the page on top is not a chat, since
    // qobject_cast passes null through and rejects other types.
    [[nodiscard]] ChatPage* chat() const { return qobject_cast<ChatPage*>(window ? window->top() : nullptr); }
};

// The row of the newest message with this text, or -1.
int rowOf(ChatPage* page, const QString& text) {
    // Row 0 is the newest message and numbers grow with age, so the first match from 0 is the
    // newest one. A message without a text field reads as an empty optional and matches nothing,
    // not even an empty string. Rows shift as messages arrive, so callers look the row up again
    // instead of keeping the number.
    const MessageList& list = page->messages();
    for (int i = 0; i < list.count(); ++i) {
        if (cloud::readString(list.at(i).data->find("text")) == text) {
            return i;
        }
    }
    return -1;
}

cloud::MessageDocument messageAt(ChatPage* page, int row) {
    // Returns a parsed copy, so the result keeps its values when the list changes afterwards. The
    // row has to exist: a -1 from rowOf must be ruled out before it gets here.
    return cloud::MessageDocument::read(*page->messages().at(row).data);
}

using test::typeInto;

void pressEnter(ui::TextArea* field, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Without modifiers this is the Enter that sends from the composer; with Shift the same key
    // adds a line.
    QTest::keyClick(field->editor(), Qt::Key_Return, modifiers);
}

// The centre of a row's bubble in the list's viewport, once the row is in view.
QPoint bubbleCentre(ChatPage* page, int row) {
    // The bubble's rectangle is relative to its row, so the row's position in the viewport is
    // added to it. A row outside the view has a null rectangle, which fails the expectation but
    // still returns a point, so the click that follows does not land on the intended bubble.
    const QRect rect = page->messageView()->rowRect(row);
    EXPECT_FALSE(rect.isNull()) << "row " << row << " is not in view";
    return rect.topLeft() + page->messages().layoutAt(row).bubble.center();
}

void rightClick(ChatPage* page, int row) {
    // The event is sent to the viewport and not to the list view itself, because bubbleCentre
    // answers in viewport coordinates.
    QTest::mouseClick(page->messageView()->viewport(), Qt::RightButton, Qt::NoModifier,
                      bubbleCentre(page, row));
}

void longPress(ChatPage* page, int row) {
    QWidget* viewport = page->messageView()->viewport();
    // Worked out once, before the press, so that press and release share the same point even if
    // the list changes during the hold. A differing point would look like a drag.
    const QPoint at = bubbleCentre(page, row);
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, at);
    // Waits 150 ms past the platform's own press-and-hold interval, so the hold has surely been
    // long enough. qWait keeps the event loop running, which lets the timer that recognises the
    // hold fire before the release.
    QTest::qWait(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 150);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, at);
}

ui::BottomSheet* openSheet(const Person& p) {
    // A sheet that is closing can still be a child of the window, so finding one is not enough and
    // its open state is checked too. The result may be deleted once the sheet closes; tests that
    // look at it later hold it in a QPointer.
    ui::BottomSheet* sheet = p.window->findChild<ui::BottomSheet*>();
    return sheet != nullptr && sheet->isOpen() ? sheet : nullptr;
}

ui::ListTile* sheetAction(ui::BottomSheet* sheet, const QString& title) {
    // Compares the whole title, so the Turkish label has to match exactly. Null means that the
    // sheet offers no such action.
    for (ui::ListTile* tile : sheet->findChildren<ui::ListTile*>()) {
        if (tile->title() == title) {
            return tile;
        }
    }
    return nullptr;
}

ui::Button* dialogButton(ui::Dialog* dialog, const QString& text) {
    // Searches children at any depth, because the buttons need not be direct children of the
    // dialog. Null means that no button has exactly this text.
    for (ui::Button* b : dialog->findChildren<ui::Button*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

QString unique(const char* text) {
    // The process id separates runs and the counter separates calls within a run. In process 4242
    // the first call with "selam" gives "selam #4242-1" and the next call gives a text ending in
    // "-2", so rowOf cannot confuse messages that started from the same words.
    static int n = 0;
    return QStringLiteral("%1 #%2-%3")
        .arg(QString::fromUtf8(text))
        .arg(QCoreApplication::applicationPid())
        .arg(++n);
}

QString screenshotPath(const char* name) {
    return QStringLiteral(LUNVIK_SCREENS_SCREENSHOT_DIR) + QLatin1Char('/') + QString::fromLatin1(name);
}

// Files to drop and paste: their paths, empty when they could not be written.
QString writeImage(const QTemporaryDir& dir, const char* name, QSize size, QColor colour) {
    const QString path = dir.filePath(QString::fromUtf8(name));
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(colour);
    return picture.save(path) ? path : QString();
}

QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& bytes) {
    const QString path = dir.filePath(QString::fromUtf8(name));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() ? path : QString();
}

class ChatPageTest : public test::CloudTest {
protected:
    // Built on each call from the address the base fixture reports, so it has to be called after
    // that fixture has its server.
    static QUrl url() { return QUrl(QString::fromStdString("ws://" + address() + "/v1/ws")); }

    // The application's loader takes the pictures of this server, as main() sets it.
    void SetUp() override {
        test::CloudTest::SetUp();
        ui::NetworkImageLoader::instance()->setServer(
            QUrl(QString::fromStdString("ws://" + server().address() + "/v1/ws")));
    }

    void TearDown() override {
        for (Person* p : {&_a, &_b}) {
            p->window.reset();
        }
        settle(50ms);
        for (Person* p : {&_a, &_b}) {
            p->client.reset();
        }
        ui::NetworkImageLoader::instance()->setServer({});
        test::CloudTest::TearDown();
    }

    // Creates an account under a fresh e-mail address and returns it signed in. With nullopt the
    // account keeps no display name, and its messages then carry the e-mail as their author name,
    // which the composer test relies on.
    static Person signUp(const char* prefix, std::optional<QString> displayName) {
        Person p;
        p.client = std::make_unique<services::CloudClient>(url());
        const QString email = QString::fromStdString(test::uniqueEmail(prefix));
        await(p.auth().createUserWithEmailAndPassword(email, QString::fromLatin1(test::kPassword.data())));
        if (displayName) {
            await(p.auth().updateDisplayName(*displayName));
        }
        // Read after the name update, so that the copy includes the display name. Taken earlier,
        // it would give messages made by post the wrong author name.
        p.user = *p.auth().currentUser();
        return p;
    }

    // `bytes` put into the server's file store by `p` as `object`; its download URL.
    static QString uploadedAs(Person& p, const QString& object, const QByteArray& bytes) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("upload"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        f.close();
        const cloud::StorageReference reference = p.storage().root().child(object);
        await(reference.putFile(path));
        return await(reference.getDownloadURL());
    }
    // The same under a name of its own ending in `name`.
    static QString uploaded(Person& p, const QString& name, const QByteArray& bytes) {
        return uploadedAs(p, uniqueObject(name), bytes);
    }
    static QString uniqueObject(const QString& name) {
        static int n = 0;
        return QStringLiteral("tests/%1-%2/%3").arg(QCoreApplication::applicationPid()).arg(++n).arg(name);
    }

    // A message written as the screen writes it, without the screen.
    static cloud::DocumentReference post(Person& p, const QString& room, QMap<QString, QString> content) {
        // Goes straight to the room's collection with the content and author the caller gives, so
        // no page needs to be open. The wait for add to finish means that consecutive calls write
        // their messages in call order, and tests count on this when they address rows by number.
        const cloud::CollectionReference messages(&p.db(), cloud::paths::messages(room));
        return await(messages.add(cloud::MessageDocument::create(content, p.user)));
    }

    // Both start without client and window. A test with one person leaves _b like that, and
    // TearDown copes with it.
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
    auto* field = dialog->findChild<ui::TextArea*>();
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
    // Takes the same path as a person: right click, sheet, action, dialog. The row has to be in
    // view and belong to p, since another person's message opens no sheet. Returns null if no
    // sheet came, and callers assert on the result.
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
        // A dialog closed by an earlier case may still exist as a hidden child for a moment.
        // Requiring visibility keeps the wait going until the dialog found is one that is shown.
        return dialog != nullptr && dialog->isVisible();
    }));
    return dialog;
}

// The edit dialog is drawn inside the window, over a scrim that takes the clicks meant for the
// chat, so it looks the same with and without a compositor; Tab stays in it, and the keyboard goes
// back to the composer when it closes.
TEST_F(ChatPageTest, TheEditDialogIsDrawnInsideTheWindowAndKeepsTheKeyboard) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Genel");
    const QString text = unique("düzenlenecek");
    post(_a, room, {{QStringLiteral("text"), text}});
    ChatPage* page = _a.open(room, QSize(800, 600));
    _a.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(_a.window.get()));
    ASSERT_TRUE(spinUntil([&] { return rowOf(page, text) == 0; }));
    page->composer()->setFocus(Qt::OtherFocusReason);

    ui::Dialog* dialog = openEditDialog(_a, page, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isWindow()) << "a window of its own";
    EXPECT_EQ(dialog->window(), _a.window.get());
    settle(300ms);
    const QImage shot = _a.window->grab().toImage();
    EXPECT_TRUE(shot.save(screenshotPath("chat_edit_dialog.png")));
    const QPoint centre = dialog->mapTo(_a.window.get(), dialog->rect().center());
    EXPECT_EQ(shot.pixelColor(centre * shot.devicePixelRatio()).rgb(),
              ui::Theme::scheme().surfaceContainerHigh.rgb())
        << "the window's own picture does not hold the dialog";
    const QPoint corner(4, _a.window->height() / 2);
    const QColor dimmed = shot.pixelColor(corner * shot.devicePixelRatio());
    EXPECT_LT(dimmed.lightness(), QColor(ui::Theme::scheme().surface).lightness()) << "no scrim";

    // A click on the chat beside the dialog reaches nothing there.
    QSignalSpy clicked(page->messageView(), &ui::ListView::rowClicked);
    QTest::mouseClick(
        _a.window.get(), Qt::LeftButton, Qt::NoModifier,
        page->messageView()->viewport()->mapTo(_a.window.get(), page->messageView()->rowRect(0).center()));
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_TRUE(dialog->isVisible());

    // Tab walks the dialog's parts only.
    auto* field = dialog->findChild<ui::TextArea*>();
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(field->editor()->verticalScrollBar()->isVisible()) << "a scroll bar for one line";
    EXPECT_EQ(QApplication::focusWidget(), field->editor());
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()))
            << "Tab left the dialog for " << QApplication::focusWidget()->metaObject()->className();
    }
    QPointer<ui::Dialog> open = dialog;
    dialogButton(dialog, QStringLiteral("İptal"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return open.isNull() || !open->isVisible(); }));
    EXPECT_EQ(QApplication::focusWidget(), page->composer()->editor());
}

// A multi-line message is edited in a field that shows its lines and takes new ones with
// Shift+Enter (Enter does nothing), as wide as its longest line needs, up to the window's width.
TEST_F(ChatPageTest, AMultiLineMessageIsEditedLineByLine) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Oyun");
    const QString tag = unique("satırlar");
    const QString text =
        tag + QStringLiteral("\nikinci satır\n") +
        QStringLiteral("üçüncü satır epey uzun, bir pencerenin yarısından fazlasını tutacak kadar uzun");
    post(_a, room, {{QStringLiteral("text"), text}});
    ChatPage* page = _a.open(room, QSize(1100, 700));
    ASSERT_TRUE(spinUntil([&] { return rowOf(page, text) == 0; }));

    ui::Dialog* dialog = openEditDialog(_a, page, 0);
    ASSERT_NE(dialog, nullptr);
    auto* field = dialog->findChild<ui::TextArea*>();
    ASSERT_NE(field, nullptr) << "no field that takes line breaks";
    EXPECT_EQ(field->text(), text);
    EXPECT_EQ(field->lineCount(), 3) << "the lines do not show";
    EXPECT_GT(dialog->width(), 560 + 48) << "no wider than before for a long line";
    EXPECT_LE(dialog->width(), _a.window->width());
    settle(300ms);
    EXPECT_EQ(field->editor()->verticalScrollBar()->value(), 0) << "its first line is scrolled away";
    EXPECT_FALSE(field->editor()->verticalScrollBar()->isVisible()) << "a scroll bar for three lines";
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_edit_multiline.png")));

    field->editor()->moveCursor(QTextCursor::End);
    pressEnter(field);
    EXPECT_TRUE(dialog->isVisible()) << "Enter does nothing";
    EXPECT_EQ(field->text(), text);
    pressEnter(field, Qt::ShiftModifier);
    test::typeInto(field, QStringLiteral("dördüncü"));
    const QString edited = text + QStringLiteral("\ndördüncü");
    EXPECT_EQ(field->text(), edited);
    dialogButton(dialog, QStringLiteral("Kaydet"))->click();
    ASSERT_TRUE(spinUntil([&] { return rowOf(page, edited) == 0 && page->messages().at(0).seq != 0; }));
}

TEST_F(ChatPageTest, EditingKeepsWhatWasNotSavedAndSavesWhatWas) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Oyun");
    const QString text = unique("ilk hali");
    const QString image = uploaded(_a, QStringLiteral("kedi.png"), ui::test::pngBytes(80, 60));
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
             d->findChild<ui::TextArea*>()->setText(QStringLiteral("başka"));
             dialogButton(d, QStringLiteral("İptal"))->click();
         },
         std::nullopt},
        {"Escape", 0,
         [](ui::Dialog* d) {
             d->findChild<ui::TextArea*>()->setText(QStringLiteral("başka"));
             QTest::keyClick(d->findChild<ui::TextArea*>()->editor(), Qt::Key_Escape);
         },
         std::nullopt},
        {"an empty field", 0,
         [](ui::Dialog* d) {
             d->findChild<ui::TextArea*>()->setText(QStringLiteral("   "));
             dialogButton(d, QStringLiteral("Kaydet"))->click();
         },
         QString()},
        {"text on an image message", 1,
         [&](ui::Dialog* d) {
             EXPECT_TRUE(d->findChild<ui::TextArea*>()->text().isEmpty()) << "no text yet";
             d->findChild<ui::TextArea*>()->setText(caption);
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

// The sheet is opened while signed in and used after signing out. That way the delete is refused
// by the server and not prevented by the screen.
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
    // Capturing starts after the sign-out, so the critical message waited for below comes from the
    // delete and not from anything logged earlier.
    ui::test::MessageCapture log;
    sheetAction(sheet, QStringLiteral("Sil"))->click();
    ASSERT_TRUE(spinUntil([&] { return log.contains(QtCriticalMsg, QStringLiteral("Uncaught")); }));
    // The error may be logged before a closing sheet would be finished. Waiting longer than that
    // makes the check that it is still open meaningful.
    settle(400ms);
    ASSERT_FALSE(guard.isNull());
    EXPECT_TRUE(guard->isOpen());

    // Nothing was lost: signed in again, the room still has it.
    await(_a.auth().signInWithEmailAndPassword(*_a.user.email, QString::fromLatin1(test::kPassword.data())));
    // Opens a second page over the first one, with a query of its own, so the row comes from a
    // fresh result and not from what the first page still had in its list.
    ChatPage* again = _a.open(QStringLiteral("Genel"));
    EXPECT_GE(rowOf(again, text), 0);
}

// Writes through the database service directly, past any rule the screen applies, so each refusal
// below comes from the server.
TEST_F(ChatPageTest, TheServerRefusesAnotherPersonsEditAndDelete) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", std::nullopt);
    const QString text = unique("benim mesajım");
    const cloud::DocumentReference mine = post(_a, QStringLiteral("Oyun"), {{QStringLiteral("text"), text}});
    // The same document path as A's message but reached through B's connection, so the server
    // judges these requests as B's.
    const cloud::DocumentReference forged(&_b.db(), mine.path());

    // The attempts are functions and not tasks, so each request begins when it is called inside
    // the try block, one after the other, and its exception is caught under its own name.
    const std::vector<std::pair<const char*, std::function<QCoro::Task<>()>>> attempts{
        {"edit",
         [&] {
             return forged.update({{"text", Value("değiştirildi")}});
         }},
        {"delete", [&] { return forged.remove(); }},
        {"seenBy of someone else",
         [&] {
             // Replaces the whole list with ids that are not B's. It is refused although B may
             // change this very field in the narrower way used after the loop.
             return forged.update({{"seenBy", Value(core::Array{Value("x"), Value("y")})}});
         }},
    };
    for (const auto& [name, attempt] : attempts) {
        SCOPED_TRACE(name);
        try {
            // await rethrows what the task threw. Reaching the next line means that the server
            // accepted the change, so that line records a failure.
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
    // Signed up without a display name on purpose of the check below, where the author name of a
    // sent message has to fall back to the e-mail.
    _a = signUp("ayse", std::nullopt);
    ChatPage* page = _a.open(QStringLiteral("Arkadaşlar"));
    ui::TextArea* composer = page->composer();
    EXPECT_EQ(composer->hint(), QStringLiteral("Mesaj yaz..."));
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Gönder"));
    EXPECT_EQ(page->sendButton()->iconName(), QStringLiteral("send"));
    EXPECT_EQ(page->imageButton()->toolTip(), QStringLiteral("Resim"));
    EXPECT_EQ(page->fileButton()->toolTip(), QStringLiteral("Dosya"));

    struct Case {
        const char* name;
        // The text put into the field as it is, blanks included; stored then says what has to
        // reach the server and left what may remain in the field.
        QString typed;
        bool byEnter;
        QString stored; // empty: nothing is sent
        QString left;   // the composer afterwards
    };
    // The second sending case adds "!" to the word, so its stored text differs from the first
    // one's. With equal texts, rowOf would already find the earlier message in row 0 and the wait
    // would prove nothing.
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
        // An empty expectation means that the input was only blanks. Nothing is sent, the count
        // stays the same, no send is in progress, and the blanks stay in the composer instead of
        // being cleared.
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
            // A new message starts with its author as the one person who has seen it, and that
            // shows as a single tick.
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
    // Checked directly after the click, with no wait in between: the sending state has to be set
    // before control returns to the event loop, or a second click could slip in.
    EXPECT_TRUE(page->isSending());
    EXPECT_FALSE(page->sendButton()->isEnabled());
    EXPECT_FALSE(page->imageButton()->isEnabled());
    EXPECT_FALSE(page->fileButton()->isEnabled());
    EXPECT_TRUE(composer->isEnabled());
    EXPECT_EQ(composer->hint(), QStringLiteral("Gönderiliyor..."));
    composer->setText(second);
    // The composer stays enabled during a send and Enter does not go through the disabled button,
    // so this second message is on its way while the first may still be running.
    pressEnter(composer);
    // Waits for both rows and for the flag to fall. The controls are checked after that, since
    // they follow the sending state.
    ASSERT_TRUE(
        spinUntil([&] { return rowOf(page, first) >= 0 && rowOf(page, second) >= 0 && !page->isSending(); }));
    EXPECT_TRUE(page->sendButton()->isEnabled());
    EXPECT_TRUE(page->imageButton()->isEnabled());
    EXPECT_EQ(composer->hint(), QStringLiteral("Mesaj yaz..."));
}

TEST_F(ChatPageTest, ARoomThePersonMayNotUseShowsProgressAndKeepsTheText) {
    // Sets the window up by hand instead of through Person::open, because that helper waits for a
    // message view that stays hidden in a refused room. The log is captured before the page
    // exists, so the failure of its first query cannot be missed.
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

    // The first failure is already in the log, so a second one is recognised by the number of
    // messages growing and not by its text.
    const int failures = static_cast<int>(log.messages().size());
    page->composer()->setText(QStringLiteral("kaybolmasın"));
    page->sendButton()->click();
    // Waits for the error and for the end of the sending state together. After both, the text
    // still has to be in the composer and the button usable, so the person can try again.
    ASSERT_TRUE(
        spinUntil([&] { return static_cast<int>(log.messages().size()) > failures && !page->isSending(); }));
    EXPECT_EQ(page->composer()->text(), QStringLiteral("kaybolmasın"));
    EXPECT_TRUE(page->sendButton()->isEnabled());
}

// Forty messages in a window 400 pixels high do not all fit, so part of them stays undrawn until
// the list is scrolled.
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
        // True once the mark shows in B's own list. A message that is not loaded gives false
        // instead of failing.
        return row >= 0 && messageAt(b, row).seenBy.contains(me);
    };
    // Message 39 is the newest and is drawn at once, so its mark shows that marking works. The
    // pause after it lets any wrong mark on older messages arrive before they are checked.
    ASSERT_TRUE(spinUntil([&] { return seenByMe(tag + QStringLiteral("39")); }));
    settle(300ms);
    EXPECT_FALSE(seenByMe(tag + QStringLiteral("0"))) << "never drawn, never marked";
    int marked = 0;
    for (int i = 0; i < 40; ++i) {
        marked += seenByMe(tag + QString::number(i)) ? 1 : 0;
    }
    // Bounds the marks by the number of rows the view has built, with one to spare, so the check
    // does not depend on how high a row is with the fonts in use.
    EXPECT_LE(marked, b->messageView()->builtRowCount() + 1);

    // Scrolling up draws older rows, and marks them.
    b->messageView()->scrollBy(100'000);
    ASSERT_TRUE(spinUntil([&] { return seenByMe(tag + QStringLiteral("0")); }));
    // A's own messages are never marked by A.
    ChatPage* a = _a.open(QStringLiteral("Genel"));
    settle(300ms);
    const cloud::MessageDocument newest = messageAt(a, rowOf(a, tag + QStringLiteral("39")));
    // A's id appears once, from creating the message, and B's follows. Opening the room as the
    // author has added nothing.
    EXPECT_EQ(newest.seenBy, (QStringList{_a.user.uid, me}));
}

// Watches the frames that arrive on A's connection instead of A's screen, because a query left
// running after the page is gone would show nowhere else.
TEST_F(ChatPageTest, LeavingTheRoomEndsItsLiveQuery) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    ChatPage* a = _a.open(QStringLiteral("Oyun"));
    ChatPage* b = _b.open(QStringLiteral("Oyun"));
    int changeEvents = 0;
    QObject::connect(&_a.client->connection(), &services::CloudConnection::eventReceived, _a.client.get(),
                     [&](const core::wire::ServerFrame& frame) {
                         // Frames of other kinds, such as replies to requests, are let through
                         // uncounted, so the number grows with change events alone.
                         changeEvents += std::holds_alternative<core::wire::ChangesEvent>(frame) ? 1 : 0;
                     });
    const QString before = unique("önce");
    b->composer()->setText(before);
    b->sendButton()->click();
    // Shows first that the counter does react while the page is open. Without this, an unchanged
    // number at the end could also mean that nothing was being counted.
    ASSERT_TRUE(spinUntil([&] { return changeEvents > 0; })) << "A's query follows the room";

    QPointer<ChatPage> left = a;
    ASSERT_TRUE(_a.window->pop());
    // qWaitFor also delivers deferred deletions while it polls, and the QPointer turns null when
    // the popped page is really destroyed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return left.isNull(); })) << "the screen goes";
    settle(300ms);
    // The baseline is taken after a pause, so events already on their way when the page closed are
    // counted before it and not mistaken for new ones.
    const int seen = changeEvents;
    const QString after = unique("sonra");
    b->composer()->setText(after);
    b->sendButton()->click();
    // B's message being confirmed proves that the server has processed the change. The pause after
    // it leaves time for an event to A, had the server still been sending them.
    ASSERT_TRUE(
        spinUntil([&] { return rowOf(b, after) >= 0 && b->messages().at(rowOf(b, after)).seq != 0; }));
    settle(300ms);
    EXPECT_EQ(changeEvents, seen) << "the server no longer sends the room to A";
}

TEST_F(ChatPageTest, WritesAPictureOfARoomWithTextImageAndFileMessages) {
    // An avatar may be anywhere; a message's image and file are in the server's store.
    ui::test::TestHttpServer http;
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
         {{QStringLiteral("fileUrl"), uploaded(_b, QStringLiteral("plan.pdf"), QByteArray("%PDF-1.4 plan"))},
          {QStringLiteral("fileName"), QStringLiteral("plan.pdf")}});
    const QString kedi =
        uploaded(_b, QStringLiteral("kedi.png"), ui::test::pngBytes(360, 240, QColor(0xFF, 0xA7, 0x26)));
    post(_b, room, {{QStringLiteral("imageUrl"), kedi}});
    post(_a, room, {{QStringLiteral("text"), QStringLiteral("Çok tatlı! 21:00 gibi başlarız.")}});

    ChatPage* b = _b.open(room);
    ChatPage* a = _a.open(room);
    ASSERT_TRUE(spinUntil([&] {
        return !ui::NetworkImageLoader::instance()->cached(QUrl(kedi)).isNull() &&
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
        // A file dialog is a window of its own and is not found among the children of the person's
        // window, so all top-level widgets are searched. Hidden ones are passed over, as a dialog
        // answered earlier may still exist. Returns null if none shows before the wait runs out.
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
        // The size is 16 × 1024 × 1024 + 17 = 16,777,233 bytes. The checks on the sending state
        // and the progress bar run during this upload, so the file has to be big enough for it not
        // to be over before they get their turn.
        f.write(QByteArray(16 * 1024 * 1024 + 17, 'p'));
    }
    // The newest confirmed message with this field among those that came after `seen`.
    std::set<std::string> seen;
    for (int i = 0; i < b->messages().count(); ++i) {
        // Ids and not row numbers, because rows shift when messages arrive and ids stay the same.
        seen.insert(b->messages().at(i).id);
    }
    auto lastOf = [&seen](ChatPage* page, const char* field) -> std::optional<cloud::MessageDocument> {
        for (int i = 0; i < page->messages().count(); ++i) {
            const core::Document& d = page->messages().at(i);
            // Each part excludes something: messages that were there before, messages without the
            // field, and messages the server has not confirmed. As rows run from newest to oldest,
            // the first one left is the newest.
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
    // A cancel leaves no trace to wait for, so a fixed pause comes before the check that the other
    // screen got nothing.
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
    // Searches all rows for the address on every poll and records what it saw. The size reaches
    // 320 by 200 when the picture has loaded; until then the bubble has another size. The recorded
    // values are used in the message printed on failure.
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
    // The buttons are off while a send runs, so the next click would open no chooser if it came
    // before the end of this one.
    ASSERT_TRUE(spinUntil([&] { return !a->isSending(); }));

    // A file: a dialog of its own with no title and the one filter; the window stays usable.
    a->fileButton()->click();
    QFileDialog* files = openFileDialog();
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->parentWidget(), nullptr);
    // An empty title may be replaced by Qt's own default for an open dialog, so both are accepted.
    EXPECT_TRUE(files->windowTitle().isEmpty() || files->windowTitle() == QStringLiteral("Open"));
    EXPECT_EQ(files->nameFilters(), QStringList{QStringLiteral("All Files (*.*)")});
    EXPECT_EQ(files->windowModality(), Qt::NonModal);
    files->selectFile(filePath);
    static_cast<QDialog*>(files)->accept();
    // Polls for the start of the upload, since the chooser's answer is handled a little later. The
    // checks that follow look at the screen during the transfer.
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
    // Works on a bare view, without a page or a client. The documents are made by hand and the
    // list is driven through reset and apply, as query results would drive it.
    ui::ListView view;
    view.resize(600, 300);
    const cloud::SessionUser me{QStringLiteral("me"), std::nullopt, std::nullopt, std::nullopt};
    MessageList list(&view, [&] { return std::optional(me); });
    std::vector<std::string> shown;
    list.setOnShown([&](const core::Document& d) { shown.push_back(d.id); });
    // Builds a confirmed document, with sequence 1, that its author alone has seen. The list
    // decides whose message it is by comparing uid with the current user.
    auto doc = [](std::string id, const char* uid, const char* text) {
        core::Map data{
            {"text", Value(text)}, {"uid", Value(uid)}, {"seenBy", Value(core::Array{Value(uid)})}};
        return core::Document{std::move(id), std::make_shared<const core::Map>(std::move(data)), 1};
    };
    std::vector<core::Document> docs;
    for (int i = 0; i < 200; ++i) {
        // Rows 0, 3, 6 and so on are one's own and the others belong to someone else, so the
        // remainder of the index by 3 tells below who wrote a reported id.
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
        // The view is 300 pixels high, so a few rows fit out of 200. An index of 20 or more would
        // mean that rows were reported without being near the view.
        EXPECT_LT(index, 20) << id << " was never near the view";
    }

    // A change to a row in view draws it again; a new row at the bottom is drawn at once.
    shown.clear();
    // The two numbers are the old and the new row, with -1 for a row that did not exist or no
    // longer does. Each change counts rows as the one before it left them: m1 is changed in row 1,
    // then the new message goes into row 0 and pushes m1 to row 2.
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
    // Traced: with "yeni" in front, m5 is in row 6 and moves to row 0. The messages after it keep
    // their rows, so m99 is in row 100. Once it is removed, m199 is last in row 199. Then m5 goes
    // from row 0. Three removals from 201 leave 198.
    EXPECT_EQ(list.count(), 198);
    // The view keeps a count of its own and has to follow the list through each change, or its
    // rows would no longer match the messages.
    EXPECT_EQ(view.count(), 198);
    std::vector<std::string> ids;
    for (int i = 0; i < list.count(); ++i) {
        ids.push_back(list.at(i).id);
    }
    std::vector<std::string> expected{"yeni"};
    for (int i = 0; i < 200; ++i) {
        // The original order without the three removed messages, built independently of the
        // changes, so a row put in the wrong place shows up and not just a wrong count.
        if (i != 5 && i != 99 && i != 199) {
            expected.push_back("m" + std::to_string(i));
        }
    }
    EXPECT_EQ(ids, expected);
}

// ---- reading, copying and opening what messages hold ----

// Takes the URLs the desktop would open, in place of the system's opener.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Qt finds the slot by its name at run time, so this class needs Q_OBJECT, the slot must stay
    // called "open", and the generated moc file has to be included at the end of these tests.
    UrlCatcher() {
        for (const char* scheme : {"http", "https"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
        }
    }
    // Qt keeps a plain pointer to the handler object, so the schemes are released before the
    // object is gone. A link opened later would otherwise call into freed memory.
    ~UrlCatcher() override {
        for (const char* scheme : {"http", "https"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    std::vector<QUrl> opened;

public slots:
    // Called directly while the URL is being opened, so a test can look at the list as soon as its
    // click returns.
    void open(const QUrl& url) { opened.push_back(url); }
};

void sendMouse(QWidget* to, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    // The buttons passed in are those held once the event has happened: left for a press or a move
    // during a drag, none for the release. The button that caused the event is the left one,
    // except for a move, which by Qt's rule has none.
    QMouseEvent event(type, at, to->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(to, &event);
}

// Where character `position` of a row's text starts, in the list's viewport.
QPoint textPoint(ChatPage* page, int row, int position) {
    // Adds three positions: the row in the viewport, the text block in the row, and the character
    // in the text layout. The height is the middle of the line, so the point also hits the right
    // line when the text wraps.
    const BubbleLayout& b = page->messages().layoutAt(row);
    const QTextLine line = b.textLayout->lineForTextPosition(position);
    const QPointF inText(line.cursorToX(position), line.y() + line.height() / 2);
    return page->messageView()->rowRect(row).topLeft() + b.text.rect.topLeft() + inText.toPoint();
}

// Drags over the text of a row from one character to another, as a person selects.
void dragSelect(ChatPage* page, int row, int from, int to) {
    QWidget* viewport = page->messageView()->viewport();
    // The press lands one pixel inside the first character instead of exactly on its edge, where
    // rounding could put it outside the text.
    sendMouse(viewport, QEvent::MouseButtonPress, textPoint(page, row, from) + QPoint(1, 0), Qt::LeftButton);
    // An extra stop halfway makes this a drag with movement in it and not a jump. For characters 0
    // to 4 it stops at 2.
    sendMouse(viewport, QEvent::MouseMove, textPoint(page, row, (from + to) / 2), Qt::LeftButton);
    sendMouse(viewport, QEvent::MouseMove, textPoint(page, row, to), Qt::LeftButton);
    sendMouse(viewport, QEvent::MouseButtonRelease, textPoint(page, row, to), Qt::NoButton);
}

QMenu* openMenu() {
    QMenu* found = nullptr;
    (void)spinUntil([&] {
        // A context menu is a popup and need not belong to the person's window, so Qt is asked for
        // the active popup. The cast gives null for popups of other kinds, and null is also the
        // result when no menu shows in time.
        found = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return found != nullptr && found->isVisible();
    });
    return found;
}

QAction* menuAction(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

// A click on a message shows no focus ring (the keyboard's Up does); the "Kopyala" menu over a grey
// bubble has an outline and a surface of another colour than the bubble's.
TEST_F(ChatPageTest, AClickShowsNoFocusRingAndTheCopyMenuStandsOutFromTheBubble) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Oyun");
    const QString text = unique("halka yok");
    post(_b, room, {{QStringLiteral("text"), text}});
    ChatPage* a = _a.open(room, QSize(700, 500));
    _a.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(_a.window.get()));
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, text) == 0; }));
    ui::ListView* list = a->messageView();
    // Where the ring would be drawn: around the bubble, which sits at the left whatever the width.
    const QRect around =
        a->messages().layoutAt(0).bubble.translated(list->rowRect(0).topLeft()).adjusted(-5, -5, 5, 5);
    const QImage unfocused = list->viewport()->grab(around).toImage();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, textPoint(a, 0, 2));
    ASSERT_TRUE(list->hasFocus()) << "the click did not give the list the keyboard";
    list->setCurrentRow(0);
    settle(30ms);
    EXPECT_EQ(list->viewport()->grab(around).toImage(), unfocused) << "a ring after a click";
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Down);
    settle(30ms);
    EXPECT_NE(list->viewport()->grab(around).toImage(), unfocused) << "no ring for the keyboard";

    rightClick(a, 0);
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    settle(50ms);
    const QImage shot = menu->grab().toImage();
    EXPECT_TRUE(shot.save(screenshotPath("chat_copy_menu.png")));
    const QColor edge = shot.pixelColor(0, shot.height() / 2);
    const QColor inside = shot.pixelColor(shot.width() - 4, shot.height() - 3);
    EXPECT_NE(edge.rgb(), inside.rgb()) << "no outline";
    EXPECT_NE(inside.rgb(), QColor::fromRgba(BubbleLayout::kOthersColor).rgb()) << "grey on the grey bubble";
    menu->close();
}

// One's own bubbles keep their place at the right edge when the scroll bar appears.
TEST_F(ChatPageTest, OwnBubblesStayPutWhenTheScrollBarAppears) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    ChatPage* a = _a.open(QStringLiteral("Genel"), QSize(600, 700));
    ui::ListView* list = a->messageView();
    auto rightEdge = [&](int row) {
        const QRect bubble = a->messages().layoutAt(row).bubble.translated(list->rowRect(row).topLeft());
        return list->viewport()->mapTo(a, bubble.topRight()).x();
    };
    // The room may hold messages of other tests: it starts from what fits without a bar, if it can.
    const QString first = unique("ilk");
    post(_a, QStringLiteral("Genel"), {{QStringLiteral("text"), first}});
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, first) == 0; }));
    const bool barBefore = list->verticalScrollBar()->isVisible();
    const int before = rightEdge(0);
    for (int i = 0; i < 30; ++i) {
        post(_a, QStringLiteral("Genel"), {{QStringLiteral("text"), unique("dolgu")}});
    }
    const QString last = unique("son");
    post(_a, QStringLiteral("Genel"), {{QStringLiteral("text"), last}});
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, last) == 0 && list->verticalScrollBar()->isVisible(); }));
    settle(50ms);
    EXPECT_EQ(rightEdge(0), before) << "the bar " << (barBefore ? "was there already" : "came")
                                    << " and moved it";
}

// Copy works on every message, one's own included: its text can be selected, and Ctrl+C on the
// message the keyboard is on copies its text when nothing is selected.
TEST_F(ChatPageTest, EveryMessageCopiesOnesOwnIncluded) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Arkadaşlar");
    const QString mine = unique("benim metnim");
    const QString theirs = unique("onun metni");
    post(_b, room, {{QStringLiteral("text"), theirs}});
    post(_a, room, {{QStringLiteral("text"), mine}});
    ChatPage* a = _a.open(room, QSize(700, 500));
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, mine) == 0 && rowOf(a, theirs) == 1; }));

    dragSelect(a, 0, 0, 5);
    EXPECT_EQ(a->messages().selectedText(), mine.left(5)) << "one's own text cannot be selected";

    struct Case {
        const char* name;
        int row;
        QString text;
    };
    for (const Case& c : std::vector<Case>{{"one's own", 0, mine}, {"another's", 1, theirs}}) {
        SCOPED_TRACE(c.name);
        a->messages().clearSelection();
        QGuiApplication::clipboard()->clear();
        a->messageView()->setFocus(Qt::TabFocusReason);
        a->messageView()->setCurrentRow(c.row);
        QTest::keyClick(a->messageView(), Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.text);
    }
}

// "Devamını göster" under a long message opens its whole text in a scrollable view.
TEST_F(ChatPageTest, ALongMessageOpensWholeFromItsControl) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Genel");
    QString text = unique("uzun");
    while (text.size() < 200'000) {
        text += QStringLiteral(" bir kelime daha https://example.com/yol");
    }
    post(_b, room, {{QStringLiteral("text"), text}});
    ChatPage* a = _a.open(room, QSize(900, 700));
    ASSERT_TRUE(spinUntil([&] { return a->messages().count() > 0 && messageAt(a, 0).text == text; }));
    const BubbleLayout& b = a->messages().layoutAt(0);
    ASSERT_TRUE(b.hasMore);
    a->messageView()->scrollToStart();
    settle(50ms);
    QTest::mouseClick(a->messageView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      a->messageView()->rowRect(0).topLeft() + a->messages().layoutAt(0).more.rect.center());
    QPlainTextEdit* whole = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        for (QPlainTextEdit* e : _a.window->findChildren<QPlainTextEdit*>()) {
            if (e->isVisible() && e->isReadOnly()) {
                whole = e;
            }
        }
        return whole != nullptr;
    })) << "the control opened nothing";
    EXPECT_EQ(whole->toPlainText(), text);
    EXPECT_GT(whole->verticalScrollBar()->maximum(), 0) << "not scrollable";
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_long_message.png")));
}

TEST_F(ChatPageTest, TextIsSelectedCopiedAndItsLinksOpenAndTimesShowTheirFullDate) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Genel");
    const QString link = QStringLiteral("https://example.com/plan?gun=cuma");
    // The link is followed directly by a comma, which tests where the link is taken to end. The
    // first four characters are "Bak:", the part the drags below select.
    const QString text = unique("Bak: ") + QStringLiteral(" ") + link + QStringLiteral(", güzel.");
    post(_b, room, {{QStringLiteral("text"), text}});
    ChatPage* a = _a.open(room);
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, text) == 0 && a->messages().at(0).seq != 0; }));
    UrlCatcher urls;
    // Emptied before each copy, so a text left over from an earlier step cannot pass for a
    // successful one.
    QGuiApplication::clipboard()->clear();

    // A drag over "Bak:" selects it, Ctrl+C copies it.
    dragSelect(a, 0, 0, 4);
    EXPECT_EQ(a->messages().selectedText(), QStringLiteral("Bak:"));
    EXPECT_TRUE(a->messageView()->hasFocus()) << "the list takes the keyboard for copying";
    QTest::keyClick(a->messageView(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Bak:"));
    EXPECT_TRUE(urls.opened.empty()) << "a drag is not a click";
    a->messageView()->viewport()->repaint();
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_selected_text.png")));

    // Ctrl+C in an empty composer copies the messages' selection too.
    QGuiApplication::clipboard()->clear();
    // Focus moves to the composer while the messages keep their selection. With nothing in the
    // composer to copy, the shortcut has to fall back to that selection.
    a->composer()->setFocus();
    QTest::keyClick(a->composer()->editor(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Bak:"));

    // Another person's message has a menu of one item, "Kopyala": the selection, else all the text.
    struct Case {
        const char* name;
        std::function<void()> before;
        QString copied;
    };
    // The first case selects "Bak:" anew and the second drops the selection, so the same menu item
    // first copies the part and then the whole message.
    const std::vector<Case> cases{
        {"with a selection", [&] { dragSelect(a, 0, 0, 4); }, QStringLiteral("Bak:")},
        {"without one", [&] { a->messages().clearSelection(); }, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        QGuiApplication::clipboard()->clear();
        rightClick(a, 0);
        QMenu* menu = openMenu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->actions().size(), 1);
        QAction* copy = menuAction(menu, QStringLiteral("Kopyala"));
        ASSERT_NE(copy, nullptr);
        copy->trigger();
        // The menu was triggered from code, which does not close it the way a click would. Left
        // open, it would be found by the next case as the active popup.
        menu->close();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied);
        EXPECT_EQ(openSheet(_a), nullptr) << "still no sheet for another person's message";
    }

    // The link is drawn as one and a click on it goes to the URL opener.
    const BubbleLayout& b = a->messages().layoutAt(0);
    ASSERT_EQ(b.links.size(), 1u);
    EXPECT_EQ(b.links[0].link.url, link) << "the sentence's comma stays out";
    ASSERT_FALSE(b.links[0].rects.empty());
    const QPoint onLink = a->messageView()->rowRect(0).topLeft() + b.links[0].rects[0].center();
    // A press and release at one point counts as a click, while the drag earlier passed over text
    // without opening anything. The catcher receives the address in place of a browser.
    QTest::mouseClick(a->messageView()->viewport(), Qt::LeftButton, Qt::NoModifier, onLink);
    ASSERT_EQ(urls.opened.size(), 1u);
    EXPECT_EQ(urls.opened[0], QUrl(link));

    // Hovering the time shows the full date and time; the bubble keeps HH:MM.
    const QPoint onTime = a->messageView()->rowRect(0).topLeft() + b.time.rect.center();
    // The tooltip event is sent directly, which saves the hover delay and does not depend on the
    // real pointer.
    QHelpEvent help(QEvent::ToolTip, onTime, a->messageView()->viewport()->mapToGlobal(onTime));
    QApplication::sendEvent(a->messageView()->viewport(), &help);
    // The expected text comes from the same function the screen uses, so matching it proves only
    // that the tooltip shows it. The checks on its start and end below test the format itself
    // against the message's local time.
    const QString full = formatFullTimestamp(a->messages().at(0).data->find("timestamp"));
    EXPECT_TRUE(spinUntil([&] { return QToolTip::isVisible() && QToolTip::text() == full; }))
        << QToolTip::text().toStdString();
    const QDateTime local =
        cloud::toLocalTime(*cloud::readTimestamp(a->messages().at(0).data->find("timestamp"))).dateTime;
    EXPECT_TRUE(full.startsWith(formatDay(local.date()) + QLatin1Char(' '))) << full.toStdString();
    EXPECT_TRUE(full.endsWith(local.toString(QStringLiteral("HH:mm:ss")))) << full.toStdString();
    EXPECT_EQ(b.time.text, local.toString(QStringLiteral("HH:mm")));
    // Tooltips belong to the whole application, so this one is hidden before it can be taken for
    // another test's.
    QToolTip::hideText();
}

TEST_F(ChatPageTest, TheFirstMessageOfADayHasItsSeparator) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Oyun");
    const QString first = unique("günaydın");
    const QString second = unique("ikinci");
    post(_a, room, {{QStringLiteral("text"), first}});
    post(_a, room, {{QStringLiteral("text"), second}});
    ChatPage* page = _a.open(room, QSize(520, 720));
    ASSERT_TRUE(spinUntil([&] { return rowOf(page, second) == 0; }));
    // The highest row is the oldest message loaded. With nothing older before it, it opens its day
    // and carries the separator, while row 0 follows a message of the same day and has none.
    const int last = page->messages().count() - 1;
    const BubbleLayout oldest = page->messages().layoutAt(last);
    EXPECT_TRUE(oldest.hasSeparator);
    EXPECT_EQ(oldest.separator.text, QStringLiteral("Bugün"));
    // Coordinates grow downwards, so a bubble top at or past the pill's bottom means that the two
    // do not overlap.
    EXPECT_GE(oldest.bubble.top(), oldest.separatorPill.bottom()) << "above the bubble";
    EXPECT_FALSE(page->messages().layoutAt(0).hasSeparator) << "the same day needs none";
    page->messageView()->scrollBy(1'000'000); // up to the day's first message
    ASSERT_TRUE(spinUntil([&] { return !page->messageView()->rowRect(last).isNull(); }));
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_today_separator.png")));
}

TEST_F(ChatPageTest, TheComposerTakesLinesAndExactlyWhatTheServerTakes) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    ChatPage* page = _a.open(QStringLiteral("Arkadaşlar"));
    ui::TextArea* composer = page->composer();
    // Measured while the field is empty and compared again after sending, so the test does not
    // depend on the font's line height.
    const int oneLine = composer->height();
    const int count = page->messages().count();

    // Shift+Enter adds a line and the field grows, up to five lines; Enter sends all of them.
    const QString tag = unique("satır");
    typeInto(composer, tag);
    // Index n holds the height with n + 1 lines: heights[4] belongs to five lines, and heights[5]
    // and heights[6], for six and seven, have to be equal to it.
    std::vector<int> heights{composer->height()};
    for (int i = 2; i <= 7; ++i) {
        pressEnter(composer, Qt::ShiftModifier);
        typeInto(composer, QStringLiteral("satır %1").arg(i));
        // The field's new height takes effect through the event loop, so pending events are
        // handled before it is measured.
        QCoreApplication::processEvents();
        heights.push_back(composer->height());
    }
    EXPECT_EQ(heights[0], oneLine);
    EXPECT_GT(heights[1], heights[0]);
    EXPECT_GT(heights[4], heights[3]);
    EXPECT_EQ(heights[5], heights[4]) << "five lines at most, then it scrolls";
    EXPECT_EQ(heights[6], heights[4]);
    EXPECT_EQ(page->messages().count(), count) << "Shift+Enter sends nothing";
    pressEnter(composer);
    QString sent = tag;
    for (int i = 2; i <= 7; ++i) {
        sent += QStringLiteral("\nsatır %1").arg(i);
    }
    ASSERT_TRUE(spinUntil([&] { return rowOf(page, sent) == 0 && page->messages().at(0).seq != 0; }));
    EXPECT_TRUE(composer->text().isEmpty());
    EXPECT_TRUE(spinUntil([&] { return composer->height() == oneLine; })) << "back to one line";
    EXPECT_EQ(page->messages().layoutAt(0).textLayout->lineCount(), 7);

    // The largest text the server stores is sent whole; one character more stays in the composer,
    // all of it, with a notice saying why.
    auto longText = [](int size) {
        // Newlines go at 99, 199 and so on, but not at the last position. A size of 200 gets one
        // at 99, and 199 stays a letter. Ending on a letter matters because trimming would
        // otherwise shorten the text and spoil the exact length.
        QString t(size, QLatin1Char('a'));
        for (int i = 99; i < size - 1; i += 100) {
            t[i] = QLatin1Char('\n'); // lines, so that the field lays out only what it shows
        }
        return t;
    };
    auto stored = [&](int size) {
        // Asks the same calculation for the whole stored message, so the author's details and the
        // other fields count against the limit and not the text alone.
        return cloud::messageStoredBytes({{QStringLiteral("text"), longText(size)}}, _a.user);
    };
    int room = 0; // the longest that fits
    // A binary search for the largest size that fits, which works because a longer text does not
    // take less room. A size that fits is remembered and the search goes on above it; one that
    // does not moves the upper end below it. The text alone cannot exceed the limit, so that is
    // where the range ends.
    for (int low = 0, high = static_cast<int>(cloud::maxStoredBytes()); low <= high;) {
        const int mid = low + (high - low) / 2;
        if (stored(mid) <= cloud::maxStoredBytes()) {
            room = mid;
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    ASSERT_GT(room, 900'000);
    struct Case {
        const char* name;
        int size;
        bool sent;
    };
    // The refused text comes first. Its leftover in the composer is then replaced by the one that
    // fits, so the notice also has to disappear when the text becomes acceptable.
    for (const Case& c : {Case{"one more than fits", room + 1, false}, Case{"what fits", room, true}}) {
        SCOPED_TRACE(c.name);
        const QString t = longText(c.size);
        composer->setText(t);
        // Checked before Enter is pressed: the notice follows what is in the field and does not
        // wait for an attempt to send it.
        EXPECT_EQ(page->tooLongNotice()->isVisible(), !c.sent);
        const int before = page->messages().count();
        pressEnter(composer);
        if (c.sent) {
            // Allows a minute, since a message of this size has to travel to the server and back.
            // It also waits for the sending state to end, so the composer is checked when it has
            // settled.
            ASSERT_TRUE(spinUntil(
                [&] {
                    return page->messages().count() > before && page->messages().at(0).seq != 0 &&
                           !page->isSending();
                },
                60s));
            EXPECT_EQ(messageAt(page, 0).text->size(), c.size);
            EXPECT_TRUE(composer->text().isEmpty());
        } else {
            settle(300ms);
            EXPECT_EQ(page->messages().count(), before);
            EXPECT_EQ(composer->text(), t) << "nothing cut";
            EXPECT_TRUE(page->tooLongNotice()->isVisible());
            EXPECT_TRUE(static_cast<QLabel*>(page->tooLongNotice())
                            ->text()
                            .startsWith(QStringLiteral("Mesaj çok uzun")));
        }
    }
    EXPECT_FALSE(page->tooLongNotice()->isVisible());

    // The server itself refuses a text past what the composer allows (but for the few bytes a
    // server time may be shorter than the widest).
    const cloud::CollectionReference messages(&_a.db(), cloud::paths::messages(QStringLiteral("Arkadaşlar")));
    try {
        // Written through the database service, so the composer's own limit is not involved and
        // the refusal has to come from the server.
        await(messages.add(
            cloud::MessageDocument::create({{QStringLiteral("text"), longText(room + 9)}}, _a.user)));
        ADD_FAILURE() << "the server took it";
    } catch (const cloud::CloudException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("resource-exhausted"));
    }
}

TEST_F(ChatPageTest, TheJumpButtonCountsNewMessagesWhileScrolledUpAndJumps) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Genel");
    const QString tag = unique("eski");
    // Thirty messages fill more than the 500 pixel window, which leaves room to scroll up.
    for (int i = 0; i < 30; ++i) {
        post(_b, room, {{QStringLiteral("text"), tag + QString::number(i)}});
    }
    ChatPage* a = _a.open(room, QSize(600, 500));
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, tag + QStringLiteral("29")) == 0; }));
    JumpButton* jump = a->jumpButton();
    EXPECT_FALSE(jump->isVisible()) << "at the newest message";

    a->messageView()->scrollBy(600);
    ASSERT_TRUE(spinUntil([&] { return jump->isVisible(); }));
    // Messages that were there already do not count, however many lie below the view. The number
    // covers those that arrive while the person is scrolled up.
    EXPECT_EQ(jump->count(), 0);
    const QRect list = a->messageView()->rect();
    EXPECT_LT(list.right() - jump->geometry().right(), 40) << "at the bottom right";
    EXPECT_LT(list.bottom() - jump->geometry().bottom(), 40);

    const QString fresh = unique("yeni");
    for (int i = 0; i < 3; ++i) {
        post(_b, room, {{QStringLiteral("text"), fresh + QString::number(i)}});
    }
    ASSERT_TRUE(spinUntil([&] { return jump->count() == 3; })) << jump->count();
    EXPECT_EQ(jump->badgeText(), QStringLiteral("3"));
    // The start of this list is its newest end, at the bottom of the screen. New rows come in
    // there without pulling the view along.
    EXPECT_FALSE(a->messageView()->isAtStart()) << "the view stays where the person was";
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_jump_button.png")));

    QTest::mouseClick(jump, Qt::LeftButton);
    // No wait after the click: the jump, the hidden button and the reset count have to be in place
    // when the click returns.
    EXPECT_TRUE(a->messageView()->isAtStart());
    EXPECT_FALSE(jump->isVisible());
    EXPECT_EQ(jump->count(), 0);
    EXPECT_EQ(rowOf(a, fresh + QStringLiteral("2")), 0);
    EXPECT_FALSE(a->messageView()->rowRect(0).isNull());

    // Scrolled up again, one's own message brings the view down to it.
    a->messageView()->scrollBy(600);
    ASSERT_TRUE(spinUntil([&] { return jump->isVisible(); }));
    const QString mine = unique("benden");
    a->composer()->setText(mine);
    pressEnter(a->composer());
    // Row 0 is enough here without a confirmed sequence, since the view comes down for the local
    // copy and does not wait for the server.
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, mine) == 0; }));
    EXPECT_TRUE(a->messageView()->isAtStart());
    EXPECT_FALSE(jump->isVisible());
}

// The jump button covers no message (own bubbles sit at the right edge, under it), the rows in view
// stay where they were when it comes, and it is a named button that Tab and Ctrl+End reach.
TEST_F(ChatPageTest, TheJumpButtonCoversNoMessageAndKeysAndScreenReadersReachIt) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Arkadaşlar");
    const QString tag = unique("kendi");
    for (int i = 0; i < 30; ++i) {
        post(_a, room, {{QStringLiteral("text"), tag + QStringLiteral(" satır ") + QString::number(i)}});
    }
    ChatPage* a = _a.open(room, QSize(600, 500));
    _a.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(_a.window.get()));
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, tag + QStringLiteral(" satır 29")) == 0; }));
    ui::ListView* list = a->messageView();
    JumpButton* jump = a->jumpButton();

    // Scrolled by a little more than the button's strip, a row in view is read where it stays.
    list->scrollBy(200);
    ASSERT_TRUE(spinUntil([&] { return jump->isVisible(); }));
    settle(50ms);
    const auto [first, last] = list->realizedRange();
    ASSERT_LE(first, last);
    int covered = 0;
    for (int i = first; i <= last; ++i) {
        const QRect row = list->rowRect(i);
        if (row.isNull()) {
            continue;
        }
        const QRect bubble = a->messages().layoutAt(i).bubble.translated(row.topLeft());
        const QRect inPage(list->viewport()->mapTo(a, bubble.topLeft()), bubble.size());
        const QRect visible =
            inPage & QRect(list->viewport()->mapTo(a, QPoint(0, 0)), list->viewport()->size());
        if (visible.intersects(QRect(jump->mapTo(a, QPoint(0, 0)), jump->size()))) {
            ++covered;
        }
    }
    EXPECT_EQ(covered, 0) << "the button lies over a message";
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_jump_button_clear.png")));

    // The list scrolled by exactly what it was asked: the strip did not move the rows.
    const int probe = (first + last) / 2;
    const QPoint before = list->viewport()->mapTo(a, list->rowRect(probe).topLeft());
    list->scrollBy(10);
    settle(20ms);
    ASSERT_TRUE(jump->isVisible());
    EXPECT_EQ(list->viewport()->mapTo(a, list->rowRect(probe).topLeft()), before + QPoint(0, 10));

    // A named button among the screen's parts.
    std::function<QAccessibleInterface*(QAccessibleInterface*)> findButton =
        [&](QAccessibleInterface* at) -> QAccessibleInterface* {
        if (at->role() == QAccessible::Button &&
            at->text(QAccessible::Name) == QStringLiteral("En yeni mesajlar")) {
            return at;
        }
        for (int i = 0; i < at->childCount(); ++i) {
            if (QAccessibleInterface* found = at->child(i) ? findButton(at->child(i)) : nullptr) {
                return found;
            }
        }
        return nullptr;
    };
    QAccessibleInterface* button = findButton(QAccessible::queryAccessibleInterface(a));
    ASSERT_NE(button, nullptr) << "a screen reader does not find the button";
    EXPECT_FALSE(button->state().invisible);

    // Tab from the list reaches it and Space presses it; away again, its key presses it too.
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), jump) << "Tab from the list went elsewhere";
    QTest::keyClick(jump, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return list->isAtStart() && !jump->isVisible(); })) << "Space did not jump";
    EXPECT_EQ(list->bottomInset(), 0) << "the strip stays without its button";
    list->scrollBy(300);
    ASSERT_TRUE(spinUntil([&] { return jump->isVisible(); }));
    EXPECT_EQ(jump->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_End));
    QTest::keyClick(list, Qt::Key_End, Qt::ControlModifier);
    EXPECT_TRUE(spinUntil([&] { return list->isAtStart() && !jump->isVisible(); })) << "its key did not jump";
}

TEST_F(ChatPageTest, AClickedImageOpensInAViewerThatZoomsSavesAndCloses) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Oyun");
    const QString url = uploaded(_b, QStringLiteral("1734000000000_kedi.png"),
                                 ui::test::pngBytes(360, 240, QColor(0xFF, 0xA7, 0x26)));
    post(_b, room, {{QStringLiteral("imageUrl"), url}});
    ChatPage* a = _a.open(room, QSize(900, 600));
    ASSERT_TRUE(spinUntil([&] {
        const int n = a->messages().count();
        return n > 0 && a->messages().layoutAt(0).imageKind == ImageState::Kind::Loaded;
    }));
    const BubbleLayout& b = a->messages().layoutAt(0);
    QTest::mouseClick(a->messageView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      a->messageView()->rowRect(0).topLeft() + b.image.center());
    ui::ImageViewer* viewer = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (viewer = _a.window->findChild<ui::ImageViewer*>()) != nullptr; }));
    QPointer<ui::ImageViewer> open = viewer;
    EXPECT_EQ(viewer->geometry(), _a.window->rect()) << "over the whole window";
    EXPECT_EQ(viewer->image().size(), QSize(360, 240));
    EXPECT_EQ(viewer->imageRect().size(), QSizeF(360, 240)) << "fits, so shown at its own size";
    EXPECT_TRUE(viewer->hasFocus());
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_image_viewer.png")));

    // A bigger window than the image and a smaller one: fitted, never enlarged.
    _a.window->resize(300, 400);
    ASSERT_TRUE(spinUntil([&] { return viewer->geometry() == _a.window->rect(); }));
    EXPECT_LE(viewer->imageRect().width(), 300.0);
    EXPECT_NEAR(viewer->imageRect().width() / viewer->imageRect().height(), 1.5, 0.01);
    _a.window->resize(900, 600);
    ASSERT_TRUE(spinUntil([&] { return viewer->geometry() == _a.window->rect(); }));

    // The wheel zooms in and back, never below the fitted size.
    const QPointF centre = QRectF(viewer->rect()).center();
    auto wheel = [&](int delta) {
        QWheelEvent event(centre, viewer->mapToGlobal(centre), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewer, &event);
    };
    wheel(120);
    EXPECT_NEAR(viewer->zoom(), 1.25, 1e-9);
    EXPECT_NEAR(viewer->imageRect().width(), 450.0, 0.5);
    wheel(-240);
    EXPECT_DOUBLE_EQ(viewer->zoom(), 1.0);

    // Saved where the save dialog says.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("kaydedilen.png"));
    QSignalSpy saved(viewer, &ui::ImageViewer::saved);
    viewer->saveButton()->click();
    QFileDialog* dialog = openFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    dialog->selectFile(target);
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(spinUntil([&] { return saved.count() == 1; }));
    EXPECT_TRUE(saved.at(0).at(1).toBool());
    EXPECT_EQ(QImage(target).size(), QSize(360, 240));

    // Esc closes it and gives the keyboard back.
    QTest::keyClick(viewer, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return open.isNull(); })) << "closed and gone";
}

// Nothing of the title bar shows through the viewer's own buttons, which sit where its buttons are.
TEST_F(ChatPageTest, TheTitleBarDoesNotShowThroughTheImageViewersButtons) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    ChatPage* a = _a.open(QStringLiteral("Genel"), QSize(700, 500));
    QImage picture(120, 80, QImage::Format_RGB32);
    picture.fill(Qt::darkMagenta);
    QPointer<ui::ImageViewer> viewer = ui::ImageViewer::open(a, picture, QStringLiteral("kedi.png"));
    settle(50ms);
    const QRect buttons = a->imageButton()->geometry().united(a->fileButton()->geometry());
    const QRect area(a->appBar()->mapTo(_a.window.get(), buttons.topLeft()), buttons.size());
    const QImage before = _a.window->grab(area).toImage();
    for (ui::IconButton* b : {a->imageButton(), a->fileButton()}) {
        b->setIconColor(QColor(0xFF, 0x00, 0x00));
    }
    settle(50ms);
    const QImage after = _a.window->grab(area).toImage();
    EXPECT_EQ(before, after) << "the title bar's icons show through the viewer";
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_image_viewer_buttons.png")));
    viewer->close();
}

// "Kaydet" in the viewer proposes the name the image was sent with and its extension, never the
// download token of its URL.
TEST_F(ChatPageTest, TheViewerProposesTheImagesOwnNameToSaveItUnder) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Oyun");
    ChatPage* a = _a.open(room, QSize(900, 700));
    auto viewerName = [&](int row) -> QString {
        EXPECT_TRUE(spinUntil([&] {
            return a->messages().count() > row &&
                   a->messages().layoutAt(row).imageKind == ImageState::Kind::Loaded;
        }));
        a->messageView()->scrollToStart();
        const QRect rect = a->messageView()->rowRect(row);
        QTest::mouseClick(a->messageView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                          rect.topLeft() + a->messages().layoutAt(row).image.center());
        ui::ImageViewer* viewer = nullptr;
        EXPECT_TRUE(
            spinUntil([&] { return (viewer = _a.window->findChild<ui::ImageViewer*>()) != nullptr; }));
        const QString name = viewer ? viewer->name() : QString();
        if (viewer) {
            QPointer<ui::ImageViewer> open = viewer;
            QTest::keyClick(viewer, Qt::Key_Escape);
            EXPECT_TRUE(QTest::qWaitFor([&] { return open.isNull(); }));
        }
        return name;
    };

    // Sent by this client to the real server.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deniz.png"));
    ASSERT_TRUE(QImage::fromData(ui::test::pngBytes(90, 60), "PNG").save(path));
    a->sendFiles({path});
    ASSERT_TRUE(
        spinUntil([&] { return a->messages().count() > 0 && messageAt(a, 0).imageUrl.has_value(); }, 20s));
    const QString sent = viewerName(0);
    EXPECT_TRUE(sent == QStringLiteral("deniz.png") || sent == QStringLiteral("resim.png"))
        << sent.toStdString();
}

// A message stored before links were bound to the server's file store may name any host: its image
// is never asked for and shows as failed, while the server's own images come.
TEST(MessageListTest, AnImageFromAnotherHostIsNotFetchedAndShowsFailed) {
    ui::test::TestHttpServer elsewhere;
    elsewhere.route(QStringLiteral("/kedi.png"), {200, "image/png", ui::test::pngBytes(80, 60)});
    ui::test::TestHttpServer own;
    own.route(QStringLiteral("/v1/files/ev.png"), {200, "image/png", ui::test::pngBytes(80, 60)});
    ui::NetworkImageLoader loader;
    // The client's server: the own one, under a name that is not loopback for the other to pass.
    loader.setServer(QUrl(QStringLiteral("ws://chat.example.test/v1/ws")));
    ui::ListView view;
    view.resize(600, 500);
    const cloud::SessionUser me{QStringLiteral("me"), std::nullopt, std::nullopt, std::nullopt};
    MessageList list(&view, [&] { return std::optional(me); });
    list.setImageLoader(&loader);
    auto doc = [](std::string id, const QUrl& image) {
        core::Map data{{"imageUrl", Value(image.toString().toStdString())},
                       {"uid", Value("other")},
                       {"seenBy", Value(core::Array{Value("other")})}};
        return core::Document{std::move(id), std::make_shared<const core::Map>(std::move(data)), 1};
    };
    list.reset({doc("old", elsewhere.url(QStringLiteral("/kedi.png")))});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(spinUntil([&] { return list.layoutAt(0).imageKind == ImageState::Kind::Failed; }));
    view.viewport()->repaint();
    settle(200ms);
    EXPECT_EQ(elsewhere.requests(QStringLiteral("/kedi.png")), 0) << "another host was asked";
    EXPECT_TRUE(list.loadedImage(elsewhere.url(QStringLiteral("/kedi.png")).toString()).isNull());

    // Once the client's server is the one that holds it, the same kind of row shows its image.
    loader.setServer(own.url(QStringLiteral("/")));
    list.reset({doc("new", own.url(QStringLiteral("/v1/files/ev.png")))});
    view.viewport()->update();
    ASSERT_TRUE(spinUntil([&] { return list.layoutAt(0).imageKind == ImageState::Kind::Loaded; }));
    EXPECT_EQ(own.requests(QStringLiteral("/v1/files/ev.png")), 1);
}

// The name an image is saved under comes from what its download said of itself, never from the
// token of its URL: the list's own rule, with a small server of the test's as the client's server.
TEST(MessageListTest, AnImageIsSavedUnderTheNameItsDownloadGivesOrAsAPicture) {
    const QString token(64, QLatin1Char('c'));
    struct Case {
        const char* name;
        QByteArray contentType;
        QByteArray headers;
        QString expected;
    };
    const std::vector<Case> cases{
        {"named by its download", "image/png",
         "Content-Disposition: attachment; filename=\"1798987626301_kedi_.png\"; "
         "filename*=UTF-8''1798987626301_kedi%C5%9F.png\r\n",
         QStringLiteral("kediş.png")},
        {"named in plain form", "image/png",
         "Content-Disposition: inline; filename=\"1798987626302_ev.png\"\r\n", QStringLiteral("ev.png")},
        {"not named", "image/jpeg", "", QStringLiteral("resim.jpg")},
    };
    ui::test::TestHttpServer http;
    ui::NetworkImageLoader loader;
    loader.setServer(http.url(QStringLiteral("/")));
    ui::ListView view;
    view.resize(600, 500);
    const cloud::SessionUser me{QStringLiteral("me"), std::nullopt, std::nullopt, std::nullopt};
    MessageList list(&view, [&] { return std::optional(me); });
    list.setImageLoader(&loader);
    std::vector<core::Document> docs;
    std::vector<QString> urls;
    for (const Case& c : cases) {
        const QString at = QStringLiteral("/v1/files/%1").arg(token);
        QImage picture(80, 50, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, c.contentType == "image/jpeg" ? "JPG" : "PNG");
        const QString path = at.left(at.size() - 1) + QString::number(urls.size());
        http.route(path, {200, c.contentType, bytes, true, 0, c.headers});
        urls.push_back(http.url(path).toString());
        core::Map data{{"imageUrl", Value(urls.back().toStdString())},
                       {"uid", Value("other")},
                       {"seenBy", Value(core::Array{Value("other")})}};
        docs.push_back(core::Document{"m" + std::to_string(urls.size()),
                                      std::make_shared<const core::Map>(std::move(data)), 1});
    }
    list.reset(docs);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(spinUntil([&] {
            return list.layoutAt(static_cast<int>(i)).imageKind == ImageState::Kind::Loaded;
        })) << cases[i].name;
        EXPECT_EQ(list.imageSaveName(urls[i]), cases[i].expected) << cases[i].name;
    }
}

// A drop or a paste shows what it will send, several files listed, before anything goes into the
// room: "İptal" sends nothing, "Gönder" sends them all in order and the view follows to them.
TEST_F(ChatPageTest, DroppedAndPastedFilesShowWhatWillBeSentFirst) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Genel");
    const QString tag = unique("önce");
    for (int i = 0; i < 30; ++i) {
        post(_a, room, {{QStringLiteral("text"), tag + QString::number(i)}});
    }
    ChatPage* a = _a.open(room, QSize(800, 600));
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, tag + QStringLiteral("29")) == 0; }));
    QTemporaryDir dir;
    const QString imagePath = writeImage(dir, "gün batımı.png", QSize(300, 200), QColor(0xFB, 0x8C, 0x00));
    const QString filePath = writeFile(dir, "rapor.pdf", QByteArray(3 * 1024 + 10, 'x'));
    ASSERT_FALSE(imagePath.isEmpty() || filePath.isEmpty());
    auto drop = [&] {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(imagePath), QUrl::fromLocalFile(filePath)});
        const QPoint at = a->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(a, &enter);
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(a, &dropped);
        ui::Dialog* preview = nullptr;
        EXPECT_TRUE(spinUntil([&] {
            preview = _a.window->findChild<ui::Dialog*>();
            return preview != nullptr && preview->isVisible();
        }));
        return preview;
    };

    ui::Dialog* preview = drop();
    ASSERT_NE(preview, nullptr) << "the drop went without a preview";
    EXPECT_FALSE(a->isSending()) << "sent before it was confirmed";
    QStringList texts;
    int pictures = 0;
    for (QLabel* label : preview->findChildren<QLabel*>()) {
        texts << label->text();
        if (!label->pixmap().isNull() && label->pixmap().width() > 60) {
            ++pictures;
        }
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("gün batımı.png\n%1 B").arg(QFileInfo(imagePath).size())) ||
                texts.contains(
                    QStringLiteral("gün batımı.png\n%1 KB").arg((QFileInfo(imagePath).size() + 1023) / 1024)))
        << texts.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("rapor.pdf\n4 KB")))
        << texts.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(pictures, 1) << "the image shows as a thumbnail";
    ASSERT_NE(dialogButton(preview, QStringLiteral("Gönder")), nullptr);
    settle(300ms);
    EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_send_preview.png")));

    const int before = a->messages().count();
    dialogButton(preview, QStringLiteral("İptal"))->click();
    settle(300ms);
    EXPECT_EQ(a->messages().count(), before) << "İptal sent something";
    EXPECT_FALSE(a->isSending());

    a->messageView()->scrollBy(500);
    ASSERT_TRUE(spinUntil([&] { return !a->messageView()->isAtStart(); }));
    preview = drop();
    ASSERT_NE(preview, nullptr);
    dialogButton(preview, QStringLiteral("Gönder"))->click();
    ASSERT_TRUE(spinUntil(
        [&] {
            return a->messages().count() == before + 2 && a->messages().at(0).seq != 0 &&
                   a->messages().at(1).seq != 0;
        },
        20s));
    EXPECT_TRUE(messageAt(a, 1).imageUrl.has_value()) << "in the order dropped";
    EXPECT_EQ(messageAt(a, 0).fileName, QStringLiteral("rapor.pdf"));
    EXPECT_TRUE(spinUntil([&] { return a->messageView()->isAtStart(); })) << "the view did not follow";
}

TEST_F(ChatPageTest, DroppedAndPastedFilesAreSentAsTheButtonsSendThem) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Oyun");
    ChatPage* a = _a.open(room);
    ChatPage* b = _b.open(room);
    QTemporaryDir dir;
    const QString imagePath = writeImage(dir, "deniz.png", QSize(200, 120), QColor(0x26, 0xA6, 0x9A));
    const QString filePath = writeFile(dir, "notlar.txt", "yarın 10:00\n");
    ASSERT_FALSE(imagePath.isEmpty() || filePath.isEmpty());
    auto urls = [](const QString& path) {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        return data;
    };
    auto drop = [&](const QString& path, QWidget* onto) {
        std::unique_ptr<QMimeData> data(urls(path));
        const QPoint at = onto->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(onto, &enter);
        ASSERT_TRUE(enter.isAccepted()) << "the chat takes files";
        QDropEvent dropped(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(onto, &dropped);
    };
    auto paste = [&](QMimeData* data) {
        QGuiApplication::clipboard()->setMimeData(data);
        a->composer()->setFocus();
        QTest::keyClick(a->composer()->editor(), Qt::Key_V, Qt::ControlModifier);
    };
    // A paste or a drop shows what it will send first; "Gönder" sends it.
    auto confirmed = [&](const std::function<void()>& act) {
        return [&, act] {
            act();
            ui::Dialog* preview = nullptr;
            ASSERT_TRUE(spinUntil([&] {
                preview = _a.window->findChild<ui::Dialog*>();
                return preview != nullptr && preview->isVisible();
            })) << "no preview";
            dialogButton(preview, QStringLiteral("Gönder"))->click();
        };
    };
    struct Case {
        const char* name;
        std::function<void()> send;
        const char* field;               // the URL field the message has
        std::optional<QString> fileName; // and its fileName
        std::optional<QSize> imageSize;
    };
    const std::vector<Case> cases{
        {"an image dropped on the list", confirmed([&] { drop(imagePath, a); }), "imageUrl", std::nullopt,
         QSize(200, 120)},
        {"a text file dropped", confirmed([&] { drop(filePath, a); }), "fileUrl",
         QStringLiteral("notlar.txt"), std::nullopt},
        {"an image pasted", confirmed([&] {
             auto* data = new QMimeData;
             QImage red(64, 48, QImage::Format_RGB32);
             red.fill(Qt::red);
             data->setImageData(red);
             paste(data);
         }),
         "imageUrl", std::nullopt, QSize(64, 48)},
        {"a file pasted", confirmed([&] { paste(urls(filePath)); }), "fileUrl", QStringLiteral("notlar.txt"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = b->messages().count();
        c.send();
        ASSERT_TRUE(
            spinUntil([&] { return b->messages().count() > before && b->messages().at(0).seq != 0; }));
        ASSERT_TRUE(spinUntil([&] { return !a->isSending(); }));
        const cloud::MessageDocument m = messageAt(b, 0);
        EXPECT_TRUE(cloud::readString(b->messages().at(0).data->find(c.field)).has_value());
        EXPECT_EQ(m.fileName, c.fileName);
        EXPECT_FALSE(m.text);
        EXPECT_TRUE(a->composer()->text().isEmpty()) << "nothing pasted as text";
        if (c.imageSize) {
            EXPECT_TRUE(spinUntil([&] {
                const BubbleLayout& l = b->messages().layoutAt(0);
                return l.imageKind == ImageState::Kind::Loaded && l.image.size() == *c.imageSize;
            }));
        }
    }
}

// An image whose decoded size passes the loader's cache is drawn from what the list kept when it
// arrived, and asked for once however often its row is painted.
TEST_F(ChatPageTest, AnImageTooLargeForTheCacheIsShownAndAskedForOnce) {
    const QColor colour(0x43, 0xA0, 0x47);
    ui::NetworkImageLoader::Limits limits;
    limits.cacheBytes = 1LL << 20; // 3000 x 2000 decodes to about 23 MiB
    ui::NetworkImageLoader loader(limits);
    loader.setServer(ui::NetworkImageLoader::instance()->server());
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Oyun");
    const QString url = uploaded(_b, QStringLiteral("büyük.png"), ui::test::pngBytes(3000, 2000, colour));
    int downloads = 0;
    for (ui::NetworkImageLoader* l : {&loader, ui::NetworkImageLoader::instance()}) {
        QObject::connect(l, &ui::NetworkImageLoader::finished, &loader,
                         [&](const QUrl& done) { downloads += done == QUrl(url) ? 1 : 0; });
    }
    post(_b, room, {{QStringLiteral("imageUrl"), url}});
    ChatPage* a = _a.open(room, QSize(800, 700));
    a->setImageLoader(&loader);
    a->messageView()->viewport()->update();
    ASSERT_TRUE(spinUntil([&] {
        return a->messages().count() > 0 && a->messages().layoutAt(0).imageKind == ImageState::Kind::Loaded;
    }));
    for (int i = 0; i < 20; ++i) {
        a->messageView()->viewport()->repaint();
        settle(20ms);
    }
    EXPECT_EQ(downloads, 1) << "downloaded again and again";
    const QRect image = a->messages().layoutAt(0).image.translated(a->messageView()->rowRect(0).topLeft());
    const QImage shot = a->messageView()->viewport()->grab(image).toImage();
    EXPECT_EQ(shot.pixelColor(shot.rect().center()).rgb(), colour.rgb()) << "the image is not drawn";
}

TEST_F(ChatPageTest, AFailedImageIsTriedAgainWhenItsRowIsDrawnAfterAWhile) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Genel");
    // Not a picture yet: its download fails to decode.
    const QString object = uniqueObject(QStringLiteral("geri.png"));
    const QString url = uploadedAs(_a, object, QByteArray("later"));
    post(_a, room, {{QStringLiteral("imageUrl"), url}});
    ui::NetworkImageLoader::Limits limits;
    limits.failureMemoryMs = 400;
    ui::NetworkImageLoader loader(limits);
    loader.setServer(ui::NetworkImageLoader::instance()->server());
    int downloads = 0;
    QObject::connect(&loader, &ui::NetworkImageLoader::finished, &loader,
                     [&](const QUrl& done) { downloads += done == QUrl(url) ? 1 : 0; });
    _a.window = std::make_unique<ui::Navigator>();
    _a.window->resize(800, 600);
    _a.window->show();
    auto* page = new ChatPage(_a.auth(), _a.db(), _a.storage(), room);
    page->setImageLoader(&loader);
    _a.window->push(page);
    auto kind = [&] {
        return page->messages().count() > 0 ? page->messages().layoutAt(0).imageKind
                                            : ImageState::Kind::Loading;
    };
    ASSERT_TRUE(spinUntil([&] { return kind() == ImageState::Kind::Failed; }));
    EXPECT_EQ(downloads, 1);

    // Drawn again at once: still failed, nothing asked.
    page->messageView()->viewport()->repaint();
    settle(100ms);
    EXPECT_EQ(kind(), ImageState::Kind::Failed);
    EXPECT_EQ(downloads, 1);

    // The store has the picture now, under the same URL; drawn after a while, the row asks again
    // and shows it.
    EXPECT_EQ(uploadedAs(_a, object, ui::test::pngBytes(120, 90)), url);
    settle(500ms);
    page->messageView()->viewport()->repaint();
    ASSERT_TRUE(spinUntil([&] { return kind() == ImageState::Kind::Loaded; }));
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(page->messages().layoutAt(0).image.size(), QSize(120, 90));
}

TEST_F(ChatPageTest, ScreenReadersReadEachRowAndTheKeyboardWalksThemAndOpensTheirMenus) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    _b = signUp("bora", QStringLiteral("Bora"));
    const QString room = QStringLiteral("Oyun");
    const QString seen = unique("görülen");
    const QString unseen = unique("görülmeyen");
    post(_a, room, {{QStringLiteral("text"), seen}});
    ChatPage* b = _b.open(room);
    ASSERT_TRUE(spinUntil([&] { return rowOf(b, seen) == 0; }));
    post(
        _b, room,
        {{QStringLiteral("imageUrl"), uploaded(_b, QStringLiteral("kedi.png"), ui::test::pngBytes(80, 60))}});
    post(_b, room,
         {{QStringLiteral("fileUrl"), uploaded(_b, QStringLiteral("plan.pdf"), QByteArray("%PDF-1.4 plan"))},
          {QStringLiteral("fileName"), QStringLiteral("plan.pdf")}});
    const QString hello = unique("merhaba");
    post(_b, room, {{QStringLiteral("text"), hello}});
    _b.window.reset(); // B no longer sees what comes next
    post(_a, room, {{QStringLiteral("text"), unseen}});

    ChatPage* a = _a.open(room);
    ASSERT_TRUE(spinUntil([&] {
        return rowOf(a, unseen) == 0 && a->messages().count() >= 5 && messageAt(a, 4).seenBy.size() == 2 &&
               a->messages().at(0).seq != 0;
    }));
    ui::ListView* view = a->messageView();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("Mesajlar"));
    ASSERT_EQ(list->childCount(), a->messages().count());

    auto time = [&](int row) { return a->messages().layoutAt(row).time.text; };
    struct Case {
        const char* name;
        int row;
        QString read;
    };
    const std::vector<Case> cases{
        {"one's own, seen", 4, QStringLiteral("Sen, %1, %2, görüldü").arg(seen, time(4))},
        {"another's image", 3, QStringLiteral("Bora, Resim, %1").arg(time(3))},
        {"another's file", 2, QStringLiteral("Bora, Dosya: plan.pdf, %1").arg(time(2))},
        {"another's text", 1, QStringLiteral("Bora, %1, %2").arg(hello, time(1))},
        {"one's own, not seen", 0, QStringLiteral("Sen, %1, %2, görülmedi").arg(unseen, time(0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading order is top to bottom: the oldest first.
        QAccessibleInterface* row = list->child(list->childCount() - 1 - c.row);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->role(), QAccessible::ListItem);
        EXPECT_EQ(row->text(QAccessible::Name), c.read);
        // A day's separator is read apart from the message under it.
        EXPECT_EQ(row->text(QAccessible::Description), a->messages().layoutAt(c.row).hasSeparator
                                                           ? a->messages().layoutAt(c.row).separator.text
                                                           : QString());
        EXPECT_EQ(row->parent(), list);
        EXPECT_EQ(list->indexOfChild(row), list->childCount() - 1 - c.row);
        EXPECT_FALSE(row->state().offscreen);
    }

    // Up and Down walk the messages from the newest; the row walked to is the focused child.
    view->setFocus();
    ASSERT_TRUE(spinUntil([&] { return view->hasFocus(); }));
    QTest::keyClick(view, Qt::Key_Up);
    EXPECT_EQ(view->currentRow(), 0);
    QTest::keyClick(view, Qt::Key_Up);
    QTest::keyClick(view, Qt::Key_Up);
    EXPECT_EQ(view->currentRow(), 2);
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(view->currentRow(), 1);
    ASSERT_NE(list->focusChild(), nullptr);
    EXPECT_EQ(list->focusChild()->text(QAccessible::Name), cases[3].read);
    EXPECT_TRUE(list->focusChild()->state().focused);

    // The menu key and Shift+F10 open one's own row's sheet, another's row's menu.
    struct Key {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int row;
        bool sheet;
    };
    for (const Key& k : {Key{"menu key, own", Qt::Key_Menu, Qt::NoModifier, 0, true},
                         Key{"Shift+F10, own", Qt::Key_F10, Qt::ShiftModifier, 4, true},
                         Key{"menu key, another's", Qt::Key_Menu, Qt::NoModifier, 1, false},
                         Key{"Shift+F10, another's", Qt::Key_F10, Qt::ShiftModifier, 3, false}}) {
        SCOPED_TRACE(k.name);
        view->setCurrentRow(k.row);
        view->setFocus();
        QTest::keyClick(view, k.key, k.modifiers);
        if (k.sheet) {
            ui::BottomSheet* sheet = nullptr;
            ASSERT_TRUE(spinUntil([&] { return (sheet = openSheet(_a)) != nullptr; }));
            EXPECT_NE(sheetAction(sheet, QStringLiteral("Düzenle")), nullptr);
            EXPECT_NE(sheetAction(sheet, QStringLiteral("Sil")), nullptr);
            QPointer<ui::BottomSheet> guard = sheet;
            sheet->dismiss();
            ASSERT_TRUE(spinUntil([&] { return guard.isNull() || !guard->isOpen(); }));
        } else {
            QMenu* menu = openMenu();
            ASSERT_NE(menu, nullptr);
            EXPECT_NE(menuAction(menu, QStringLiteral("Kopyala")), nullptr);
            menu->close();
            EXPECT_EQ(openSheet(_a), nullptr);
        }
        settle(50ms);
    }
}

// Days as the list shows them, with documents of several days (the server only writes its own time).
TEST(MessageListTest, DaySeparatorsFollowTheDaysOfNeighbouringMessages) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ui::ListView view;
    view.resize(420, 720);
    const cloud::SessionUser me{QStringLiteral("me"), std::nullopt, QStringLiteral("Ayşe"), std::nullopt};
    MessageList list(&view, [&] { return std::optional(me); });
    const QDate today = QDate::currentDate();
    auto at = [&](QDate day, int hour, const char* id, const char* uid, const char* text) {
        const QDateTime local(day, QTime(hour, 5));
        core::Map data{{"text", Value(text)},
                       {"uid", Value(uid)},
                       {"user", Value(std::string(uid) == "me" ? "Ayşe" : "Bora")},
                       {"seenBy", Value(core::Array{Value("me"), Value("b")})},
                       {"timestamp", Value(core::Timestamp{local.toSecsSinceEpoch(), 0})}};
        return core::Document{id, std::make_shared<const core::Map>(std::move(data)), 1};
    };
    const QDate older(2025, 8, 12);
    // Newest first, as the query gives them.
    std::vector<core::Document> docs{
        at(today, 9, "t2", "me", "Bugün de buradayım."),
        at(today, 8, "t1", "b", "Günaydın!"),
        at(today.addDays(-1), 22, "y1", "me", "İyi geceler."),
        at(older, 19, "d2", "b", "Cumartesi akşamı oyun var mı?"),
        at(older, 18, "d1", "me", "Selam, bugün ne yapıyorsun?"),
    };
    list.reset(docs);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const std::vector<QString> expected{QString(), QStringLiteral("Bugün"), QStringLiteral("Dün"), QString(),
                                        QStringLiteral("12 Ağustos 2025")};
    for (int i = 0; i < list.count(); ++i) {
        SCOPED_TRACE(i);
        const BubbleLayout& b = list.layoutAt(i);
        EXPECT_EQ(b.hasSeparator, !expected[static_cast<std::size_t>(i)].isEmpty());
        EXPECT_EQ(b.separator.text, expected[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(list.describe(1), QStringLiteral("Bora, Günaydın!, 08:05"));
    EXPECT_EQ(list.describeSeparator(1), QStringLiteral("Bugün"));
    EXPECT_EQ(list.describeSeparator(0), QString());
    EXPECT_EQ(list.describe(0), QStringLiteral("Sen, Bugün de buradayım., 09:05, görüldü"));
    view.viewport()->repaint();
    EXPECT_TRUE(view.grab().save(screenshotPath("chat_day_separators.png")));

    // The day's first message goes: the next one of that day takes its separator, with its height.
    const int heightBefore = list.layoutAt(0).height;
    list.apply({core::Change{core::ChangeType::Removed, docs[1], 1, -1}});
    settle(50ms);
    EXPECT_EQ(list.layoutAt(0).separator.text, QStringLiteral("Bugün"));
    EXPECT_GT(list.layoutAt(0).height, heightBefore);
    EXPECT_EQ(view.rowRect(0).height(), list.layoutAt(0).height) << "measured again";
    // And back: a message of the same day before it takes the separator away again.
    list.apply({core::Change{core::ChangeType::Added, docs[1], -1, 1}});
    settle(50ms);
    EXPECT_FALSE(list.layoutAt(0).hasSeparator);
    EXPECT_EQ(view.rowRect(0).height(), list.layoutAt(0).height);
    QLocale::setDefault(before);
}

} // namespace
} // namespace lunvik::screens

#include "chat_page_test.moc"

namespace lunvik::screens {
namespace {

// A long room comes a page at a time as the person scrolls up: a spinner at the top while a page
// loads, the message being read stays where it is as rows are added above it, and scrolling on
// reaches the room's first message.
TEST_F(ChatPageTest, OlderMessagesLoadAsTheListNearsItsTopAndTheViewStaysPut) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Oyun");
    const QString tag = unique("sayfa");
    constexpr int kMessages = 230;
    for (int i = 0; i < kMessages; ++i) {
        // The dash keeps the index apart from the counter that ends the tag; written directly
        // after it, the two numbers would run together.
        post(_a, room, {{QStringLiteral("text"), tag + QStringLiteral("-") + QString::number(i)}});
    }
    ChatPage* a = _a.open(room, QSize(600, 500));
    ui::ListView* list = a->messageView();
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, tag + QStringLiteral("-229")) == 0; }));
    // Of 230 messages the first result holds 100, so two more pages are needed to get to the
    // oldest of them.
    EXPECT_EQ(list->count(), 100) << "the newest page only";
    EXPECT_TRUE(a->hasOlderMessages());
    EXPECT_FALSE(a->olderProgress()->isVisible());

    bool spinnerSeen = false;
    bool pageAdded = false;
    // Stops when the first message is loaded. The limit on steps ends the test with a failure,
    // instead of an endless loop, if no more pages come.
    for (int step = 0; step < 400 && rowOf(a, tag + QStringLiteral("-0")) < 0; ++step) {
        list->scrollBy(250);
        // The message being read, and where it is drawn, before a page can come in above it.
        const int row = list->rowAt(QPoint(20, 60));
        const QString reading = row >= 0 ? messageAt(a, row).text.value_or(QString()) : QString();
        const int drawnAt = row >= 0 ? list->rowRect(row).top() : 0;
        const int before = list->count();
        if (!spinnerSeen && a->olderProgress()->isVisible()) {
            EXPECT_TRUE(_a.window->grab().save(screenshotPath("chat_loading_older.png")));
        }
        spinnerSeen = spinnerSeen || a->olderProgress()->isVisible();
        settle(20ms);
        // Looked at before and after the pause, because a page can load quickly and the spinner
        // may show on one side of it alone.
        spinnerSeen = spinnerSeen || a->olderProgress()->isVisible();
        // More rows than before the pause mean that a page came in meanwhile. Nothing was scrolled
        // in between, so the message has to be at exactly the same height.
        if (list->count() > before && row >= 0) {
            const int again = rowOf(a, reading);
            ASSERT_GE(again, 0);
            EXPECT_EQ(list->rowRect(again).top(), drawnAt) << "a page above moved the message being read";
            pageAdded = true;
        }
    }
    EXPECT_TRUE(pageAdded) << "no page came as the list neared its top";
    EXPECT_TRUE(spinnerSeen) << "no spinner while a page loaded";
    // The loop may end on its step limit with a page still loading, so the first message gets some
    // more time.
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, tag + QStringLiteral("-0")) >= 0; }, 10s))
        << "the room's first message of the test never came";
    EXPECT_TRUE(spinUntil([&] { return !a->olderProgress()->isVisible(); }));
}

// Back at the newest messages, the pages scrolled through are let go; scrolled up again, they load
// as they are by then (an edit made meanwhile shows), and the newest messages stay where they are.
TEST_F(ChatPageTest, PagesScrolledThroughAreLetGoAtTheNewestAndReadFreshAgain) {
    _a = signUp("ayse", QStringLiteral("Ayşe"));
    const QString room = QStringLiteral("Oyun");
    const QString tag = unique("uzun");
    constexpr int kMessages = 420;
    std::vector<cloud::DocumentReference> sent;
    for (int i = 0; i < kMessages; ++i) {
        // The references are kept, so that one old message can be edited later without looking for
        // it in the list.
        sent.push_back(
            post(_a, room, {{QStringLiteral("text"), tag + QStringLiteral("-") + QString::number(i)}}));
    }
    ChatPage* a = _a.open(room, QSize(600, 500));
    ui::ListView* list = a->messageView();
    const QString newest = tag + QStringLiteral("-419");
    const QString first = tag + QStringLiteral("-0");
    ASSERT_TRUE(spinUntil([&] { return rowOf(a, newest) == 0; }));
    // The place of the newest message before any scrolling, which it has to take again once the
    // older pages are gone.
    const QRect newestAt = list->rowRect(0);
    auto scrollUpTo = [&](const QString& text) {
        // Small steps with a short pause give each page time to load before the next step. The
        // final wait covers a page still on its way and gives false if the text does not come.
        for (int step = 0; step < 1000 && rowOf(a, text) < 0; ++step) {
            list->scrollBy(400);
            settle(5ms);
        }
        return spinUntil([&] { return rowOf(a, text) >= 0; }, 10s);
    };
    ASSERT_TRUE(scrollUpTo(first));
    // All pages are held now: four of 100 and one of 20. The equality also needs a room with no
    // other messages in it.
    EXPECT_EQ(list->count(), kMessages);

    // Changes message 3, which lies in the oldest page. That page is let go afterwards, so the new
    // text seen at the end has to come from reading it again.
    await(sent[3].update({{"text", Value("düzeltildi")}}));
    list->scrollToStart();
    // Back to the 100 rows of the first result. The older pages may be dropped a little after the
    // scroll, hence the wait.
    ASSERT_TRUE(spinUntil([&] { return list->count() == 100; }))
        << "the pages above were kept: " << list->count() << " rows";
    EXPECT_EQ(rowOf(a, newest), 0);
    // Dropping 320 rows above must not move what is on the screen, so the whole rectangle is
    // compared and not just the row number.
    EXPECT_EQ(list->rowRect(0), newestAt) << "the newest message moved";
    EXPECT_TRUE(a->hasOlderMessages());

    ASSERT_TRUE(scrollUpTo(first));
    EXPECT_EQ(list->count(), kMessages);
    // The old text must be gone and the new one present. Finding both would mean that a stale copy
    // of the page had been kept next to the fresh one.
    EXPECT_LT(rowOf(a, tag + QStringLiteral("-3")), 0) << "the edit did not show";
    EXPECT_GE(rowOf(a, QStringLiteral("düzeltildi")), 0);
}

} // namespace
} // namespace lunvik::screens
