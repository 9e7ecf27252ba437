// Where the keyboard is after each thing a person does with the mouse, and what a screen reader
// reads, through the real application shell offscreen against a real lunvik-cloud.
#include "app/auth_gate.h"
#include "app/my_app.h"
#include "cloud/layout.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/bottom_navigation_bar.h"
#include "platform/ui/bottom_sheet.h"
#include "platform/ui/button.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/image_viewer.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/list_view.h"
#include "platform/ui/navigator.h"
#include "platform/ui/text_area.h"
#include "platform/ui/text_field.h"
#include "qt_support/task_wait.h"
#include "screens/accounts/auth_page.h"
#include "screens/chat/chat_page.h"
#include "screens/chat/message_list.h"
#include "screens/friends/friends_page.h"
#include "screens/home/home_page.h"
#include "support/cloud_fixture.h"
#include "typing.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace lunvik::screens {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::settle;
using test::spinUntil;

QString accessibleName(QObject* object) {
    QAccessibleInterface* iface = object ? QAccessible::queryAccessibleInterface(object) : nullptr;
    return iface ? iface->text(QAccessible::Name) : QString();
}

QString focusedName() {
    return accessibleName(QApplication::focusWidget());
}

class KeyboardFocusTest : public test::CloudTest {
protected:
    static QUrl url() { return QUrl(QString::fromStdString("ws://" + address() + "/v1/ws")); }

    void SetUp() override {
        test::CloudTest::SetUp();
        _client = std::make_unique<services::CloudClient>(url());
        _window = std::make_unique<ui::Navigator>();
        _window->resize(1000, 720);
        _window->show();
        _window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(_window.get()));
    }
    void TearDown() override {
        _window.reset();
        settle(50ms);
        _client.reset();
        test::CloudTest::TearDown();
    }

    HomePage* signedInHome() {
        const QString email = QString::fromStdString(test::uniqueEmail("odak"));
        await(_client->auth().createUserWithEmailAndPassword(email,
                                                             QString::fromLatin1(test::kPassword.data())));
        await(_client->auth().updateDisplayName(QStringLiteral("Odak")));
        _gate =
            new app::AuthGate(_client->auth(), _client->database(), _client->storage(), _client->messaging());
        _window->push(_gate);
        EXPECT_TRUE(spinUntil([&] { return qobject_cast<HomePage*>(_gate->child()) != nullptr; }));
        return qobject_cast<HomePage*>(_gate->child());
    }

    // Opens the room as a person does: a click on its row.
    ChatPage* openRoomByMouse(HomePage* home, const QString& room) {
        for (ui::ListTile* tile : home->findChildren<ui::ListTile*>()) {
            if (tile->title() == room) {
                QTest::mouseClick(tile, Qt::LeftButton);
            }
        }
        auto* chat = qobject_cast<ChatPage*>(_window->top());
        EXPECT_NE(chat, nullptr) << "the room did not open";
        if (chat != nullptr) {
            EXPECT_TRUE(spinUntil([&] { return chat->messageView()->isVisibleTo(chat); }));
        }
        return chat;
    }

    std::unique_ptr<services::CloudClient> _client;
    std::unique_ptr<ui::Navigator> _window;
    app::AuthGate* _gate = nullptr;
};

// After each mouse action the keyboard is on the content, and a Space typed there does no harm: it
// neither leaves the room nor signs the person out.
TEST_F(KeyboardFocusTest, AfterEachMouseActionTypingGoesToTheContent) {
    HomePage* home = signedInHome();
    ASSERT_NE(home, nullptr);

    ChatPage* chat = openRoomByMouse(home, QStringLiteral("Genel"));
    ASSERT_NE(chat, nullptr);
    QWidget* composer = chat->composer()->editor();
    EXPECT_EQ(QApplication::focusWidget(), composer)
        << "a room opened with the mouse leaves the keyboard on " << focusedName().toStdString();

    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Case> cases{
        {"a click on Gönder",
         [&] {
             test::typeInto(chat->composer(), QStringLiteral("merhaba"));
             QTest::mouseClick(chat->sendButton(), Qt::LeftButton);
             ASSERT_TRUE(spinUntil([&] { return !chat->isSending() && chat->composer()->text().isEmpty(); }));
         }},
        {"the action sheet closed with Escape",
         [&] {
             ASSERT_TRUE(spinUntil([&] { return chat->messages().count() > 0; }));
             const QRect row = chat->messageView()->rowRect(0);
             QTest::mouseClick(chat->messageView()->viewport(), Qt::RightButton, Qt::NoModifier,
                               row.topLeft() + chat->messages().layoutAt(0).bubble.center());
             auto* sheet = _window->findChild<ui::BottomSheet*>();
             ASSERT_NE(sheet, nullptr);
             ASSERT_TRUE(spinUntil([&] { return sheet->isOpen(); }));
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
             ASSERT_TRUE(spinUntil([&] { return _window->findChild<ui::BottomSheet*>() == nullptr; }));
         }},
        {"the image viewer closed with Escape",
         [&] {
             QImage image(40, 30, QImage::Format_RGB32);
             image.fill(Qt::darkGreen);
             QPointer<ui::ImageViewer> viewer =
                 ui::ImageViewer::open(chat, image, QStringLiteral("kedi.png"));
             ASSERT_TRUE(spinUntil([&] { return viewer->hasFocus(); }));
             QTest::keyClick(viewer, Qt::Key_Escape);
             ASSERT_TRUE(spinUntil([&] { return !viewer || !viewer->isVisible(); }));
         }},
    };
    for (const Case& c : cases) {
        c.act();
        EXPECT_EQ(QApplication::focusWidget(), composer)
            << "after " << c.name << " the keyboard is on " << focusedName().toStdString();
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle(50ms);
    EXPECT_EQ(_window->top(), chat) << "Space left the room";

    _window->pop();
    ASSERT_TRUE(spinUntil([&] { return _window->top() == _gate; }));
    QTest::mouseClick(home->navigationBar(), Qt::LeftButton, Qt::NoModifier,
                      home->navigationBar()->destinationRect(1).center());
    auto* friends = qobject_cast<FriendsPage*>(home->body());
    ASSERT_NE(friends, nullptr) << "the friends tab did not open";
    EXPECT_EQ(QApplication::focusWidget(), friends->searchField()->lineEdit())
        << "switching tabs with the mouse leaves the keyboard on " << focusedName().toStdString();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle(300ms);
    EXPECT_TRUE(_client->auth().currentUser().has_value()) << "Space signed the person out";
}

// The sign-in screen takes typing in its first field at once.
TEST_F(KeyboardFocusTest, TheSignInScreenTakesTypingInItsEmailField) {
    _gate = new app::AuthGate(_client->auth(), _client->database(), _client->storage(), _client->messaging());
    _window->push(_gate);
    ASSERT_TRUE(spinUntil([&] { return qobject_cast<AuthPage*>(_gate->child()) != nullptr; }));
    auto* page = qobject_cast<AuthPage*>(_gate->child());
    EXPECT_EQ(QApplication::focusWidget(), page->emailField()->lineEdit())
        << "the keyboard is on " << focusedName().toStdString();
}

// The own-message sheet opened from the keyboard puts it on its first row, and Down walks the rows.
TEST_F(KeyboardFocusTest, TheSheetFromTheKeyboardNamesItsRowsAndDownWalksThem) {
    HomePage* home = signedInHome();
    ASSERT_NE(home, nullptr);
    ChatPage* chat = openRoomByMouse(home, QStringLiteral("Oyun"));
    ASSERT_NE(chat, nullptr);
    test::typeInto(chat->composer(), QStringLiteral("klavyeden"));
    QTest::keyClick(chat->composer()->editor(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return chat->messages().count() > 0 && !chat->isSending(); }));
    chat->messageView()->setFocus(Qt::TabFocusReason);
    chat->messageView()->setCurrentRow(0);
    QTest::keyClick(chat->messageView(), Qt::Key_F10, Qt::ShiftModifier);
    auto* sheet = _window->findChild<ui::BottomSheet*>();
    ASSERT_NE(sheet, nullptr) << "Shift+F10 opened no sheet";
    EXPECT_EQ(focusedName(), QStringLiteral("Düzenle"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(focusedName(), QStringLiteral("Sil"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(focusedName(), QStringLiteral("Düzenle"));
}

// Every field, button and tab has a name a screen reader reads, the window included.
TEST_F(KeyboardFocusTest, ScreenReadersFindANameOnEveryFieldButtonAndTab) {
    QAccessible::setActive(true);
    _gate = new app::AuthGate(_client->auth(), _client->database(), _client->storage(), _client->messaging());
    _window->push(_gate);
    ASSERT_TRUE(spinUntil([&] { return qobject_cast<AuthPage*>(_gate->child()) != nullptr; }));
    auto* auth = qobject_cast<AuthPage*>(_gate->child());
    const std::vector<std::pair<QObject*, QString>> signIn{
        {auth->emailField()->lineEdit(), QStringLiteral("Email")},
        {auth->passwordField()->lineEdit(), QStringLiteral("Şifre")},
        {auth->displayNameField()->lineEdit(), QStringLiteral("Görünen Ad (opsiyonel)")},
        {auth->avatarUrlField()->lineEdit(), QStringLiteral("Avatar URL (opsiyonel)")},
        {auth->loginButton(), QStringLiteral("Giriş Yap")},
        {auth->registerButton(), QStringLiteral("Kayıt Ol")},
    };
    for (const auto& [object, name] : signIn) {
        EXPECT_EQ(accessibleName(object), name);
    }

    const QString email = QString::fromStdString(test::uniqueEmail("okuyucu"));
    await(_client->auth().createUserWithEmailAndPassword(email, QString::fromLatin1(test::kPassword.data())));
    ASSERT_TRUE(spinUntil([&] { return qobject_cast<HomePage*>(_gate->child()) != nullptr; }));
    auto* home = qobject_cast<HomePage*>(_gate->child());
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(home->navigationBar());
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->childCount(), 2) << "the tabs cannot be reached";
    EXPECT_EQ(bar->child(0)->text(QAccessible::Name), QStringLiteral("Odalar"));
    EXPECT_EQ(bar->child(1)->text(QAccessible::Name), QStringLiteral("Arkadaşlar"));
    EXPECT_EQ(bar->child(0)->role(), QAccessible::PageTab);
    EXPECT_TRUE(bar->child(0)->state().selected);
    EXPECT_FALSE(bar->child(1)->state().selected);
    auto* press =
        static_cast<QAccessibleActionInterface*>(bar->child(1)->interface_cast(QAccessible::ActionInterface));
    ASSERT_NE(press, nullptr);
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(home->tabIndex(), 1) << "a screen reader's press did not open the tab";
    auto* friends = qobject_cast<FriendsPage*>(home->body());
    ASSERT_NE(friends, nullptr);
    EXPECT_EQ(accessibleName(friends->searchField()->lineEdit()), QStringLiteral("Email ile kullanıcı ara"));
    press->doAction(QAccessibleActionInterface::pressAction());

    auto* chat =
        new ChatPage(_client->auth(), _client->database(), _client->storage(), QStringLiteral("Genel"));
    _window->push(chat);
    const std::vector<std::pair<QObject*, QString>> room{
        {chat->composer()->editor(), QStringLiteral("Mesaj yaz...")},
        {chat->sendButton(), QStringLiteral("Gönder")},
        {chat->imageButton(), QStringLiteral("Resim")},
        {chat->fileButton(), QStringLiteral("Dosya")},
    };
    for (const auto& [object, name] : room) {
        EXPECT_EQ(accessibleName(object), name);
    }

    app::MyApp app(*qApp, _client->auth(), _client->database(), _client->storage(), _client->messaging());
    EXPECT_EQ(accessibleName(&app), QStringLiteral("Lunvik Chat")) << "the window has no name";
}

// The composer's hint shows "Gönderiliyor..." while a file goes, without the pointer passing over it.
TEST_F(KeyboardFocusTest, TheComposerRepaintsItsHintWhenASendStarts) {
    signedInHome();
    auto* chat =
        new ChatPage(_client->auth(), _client->database(), _client->storage(), QStringLiteral("Genel"));
    _window->push(chat);
    ASSERT_TRUE(spinUntil([&] { return chat->messageView()->isVisibleTo(chat); }));
    settle(100ms);

    // The hints the field was painted with.
    struct PaintWatch : QObject {
        ui::TextArea* field = nullptr;
        QStringList painted;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                painted << field->hint();
            }
            return false;
        }
    } watch;
    watch.field = chat->composer();
    chat->composer()->editor()->viewport()->installEventFilter(&watch);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("not.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(256 * 1024, 'x'));
    file.close();
    chat->sendFiles({path});
    ASSERT_TRUE(spinUntil([&] { return chat->isSending(); }));
    ASSERT_TRUE(spinUntil([&] { return !chat->isSending(); }, 20s));
    settle(50ms);
    EXPECT_TRUE(watch.painted.contains(QStringLiteral("Gönderiliyor...")))
        << "painted with " << watch.painted.join(QStringLiteral(" | ")).toStdString();
    ASSERT_FALSE(watch.painted.isEmpty());
    EXPECT_EQ(watch.painted.back(), QStringLiteral("Mesaj yaz..."));
}

} // namespace
} // namespace lunvik::screens
