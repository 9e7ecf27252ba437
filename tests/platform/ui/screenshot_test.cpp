// Writes pictures of sample screens built from the kit into the build folder, for people to look at.
#include "platform/ui/app_bar.h"
#include "platform/ui/bottom_navigation_bar.h"
#include "platform/ui/bottom_sheet.h"
#include "platform/ui/dialog.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/navigator.h"
#include "platform/ui/notices.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/round_avatar.h"
#include "platform/ui/snack_bar.h"
#include "platform/ui/text_button.h"
#include "platform/ui/text_field.h"
#include "platform/ui/theme.h"

#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace lunvik::ui {
namespace {

// The folder comes from the build as a string literal, which QStringLiteral requires. Saving does
// not create folders, so it must exist before the tests run.
QString shotPath(const QString& name) {
    return QDir(QStringLiteral(LUNVIK_UI_SCREENSHOT_DIR)).filePath(name);
}

// Runs the event loop for settleMs and then writes the widget as an image in the format named by
// the file's extension. The ASSERT macros need a function returning void and leave only this
// function, so a failure here does not stop the calling test at once.
void save(QWidget& widget, const QString& name, int settleMs = 30) {
    QTest::qWait(settleMs); // let animations reach a frame worth showing
    // Renders the widget and its children, not the desktop, so other windows over it do not appear
    // in the picture.
    const QPixmap pixmap = widget.grab();
    ASSERT_FALSE(pixmap.isNull());
    ASSERT_TRUE(pixmap.save(shotPath(name))) << shotPath(name).toStdString();
}

// Returns a widget without a parent, and the tests hand it to Navigator::push(). The parts are
// created without parents too and get one when a layout or the scroll area takes them.
QWidget* homeScreen() {
    auto* screen = new QWidget;
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new AppBar(QStringLiteral("Lunvik"));
    bar->addAction(QStringLiteral("logout"), QStringLiteral("Çıkış"));
    layout->addWidget(bar);

    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (const QString& room :
         {QStringLiteral("Genel"), QStringLiteral("Oyun"), QStringLiteral("Arkadaşlar")}) {
        auto* row = new ListTile(room);
        row->setTrailingIcon(QStringLiteral("arrow_forward_ios"), 16);
        rows->addWidget(row);
    }
    // Takes the spare height below the rows. Without it three rows in a tall viewport would be
    // spread apart.
    rows->addStretch(1);
    auto* scroll = new QScrollArea;
    // Lets the list follow the viewport's width; otherwise it would keep its own size and the rows
    // would not reach the edge.
    scroll->setWidgetResizable(true);
    scroll->setWidget(list);
    // The only part with a stretch factor, so it takes the height left between the app bar and the
    // tabs and keeps the tabs at the bottom.
    layout->addWidget(scroll, 1);

    auto* tabs = new BottomNavigationBar;
    tabs->addDestination(QStringLiteral("chat_bubble_outline"), QStringLiteral("Odalar"));
    tabs->addDestination(QStringLiteral("group_outlined"), QStringLiteral("Arkadaşlar"));
    layout->addWidget(tabs);
    return screen;
}

// Puts the kit's input widgets on one page, in their filled, empty, hidden and disabled looks, so
// a single picture shows them side by side.
QWidget* formScreen() {
    auto* screen = new QWidget;
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new AppBar(QStringLiteral("Giriş / Kayıt")));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    auto* email = new TextField(QStringLiteral("Email"));
    email->setText(QStringLiteral("ayşe@örnek.com"));
    auto* password = new TextField(QStringLiteral("Şifre"));
    // The text set below should appear masked in the picture.
    password->setHiddenText(true);
    password->setText(QStringLiteral("gizli-şifre"));
    auto* name = new TextField(QStringLiteral("Görünen Ad (opsiyonel)"));
    auto* avatar = new TextField(QStringLiteral("Avatar URL (opsiyonel)"));
    // The one outlined field of this form, left empty so that its hint can show; the other three
    // keep the default decoration.
    avatar->setDecoration(TextField::Decoration::Outlined);
    avatar->setHint(QStringLiteral("https://"));
    // The order of this list is the order of the fields on the page.
    for (TextField* f : {email, password, name, avatar}) {
        column->addWidget(f);
    }
    column->addSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* reg = new FilledButton(QStringLiteral("Kayıt Ol"));
    auto* login = new FilledButton(QStringLiteral("Giriş Yap"));
    // An expanding width together with the equal stretch factors below makes both buttons share
    // the row evenly, whatever the length of their labels.
    reg->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    login->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buttons->addWidget(reg, 1);
    buttons->addWidget(login, 1);
    column->addLayout(buttons);
    column->addSpacing(4);
    // These two labels mix emoji with Turkish letters, so a missing fallback font would be visible
    // in the picture.
    column->addWidget(
        new QLabel(QStringLiteral("❌ Hata: [lunvik_auth/INVALID_LOGIN_CREDENTIALS] wrong password")));
    column->addWidget(new QLabel(QStringLiteral("✅ Giriş başarılı")));
    auto* row = new QHBoxLayout;
    // Neither avatar is given a URL, so both show the fallback icon, at 24 and 40 pixels across.
    row->addWidget(new RoundAvatar(12));
    row->addWidget(new RoundAvatar(20));
    row->addWidget(new TextButton(QStringLiteral("İptal")));
    // This button stays enabled. It stands beside a twin with the same text and icon that is
    // disabled, so the two looks can be compared.
    auto* disabled = new FilledButton(QStringLiteral("Gönder"));
    disabled->setIconName(QStringLiteral("send"));
    row->addWidget(disabled);
    auto* disabledToo = new FilledButton(QStringLiteral("Gönder"));
    disabledToo->setIconName(QStringLiteral("send"));
    disabledToo->setEnabled(false);
    row->addWidget(disabledToo);
    row->addStretch(1);
    column->addLayout(row);
    auto* progress = new ProgressIndicator;
    // The stretch below claims the spare height, so the indicator needs a minimum of its own to
    // have room to draw.
    progress->setMinimumHeight(64);
    column->addWidget(progress);
    column->addStretch(1);
    layout->addWidget(body, 1);
    return screen;
}

// A room that is still loading: the progress indicator fills the space where messages would be,
// between the app bar and the row for writing.
QWidget* chatScreen() {
    auto* screen = new QWidget;
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new AppBar(QStringLiteral("Oda: Genel"));
    bar->addAction(QStringLiteral("image"), QStringLiteral("Resim"));
    // addAction() returns the button it made, which is disabled here so that the bar shows both an
    // active and an inactive action.
    bar->addAction(QStringLiteral("attach_file"), QStringLiteral("Dosya"))->setEnabled(false);
    layout->addWidget(bar);
    layout->addWidget(new ProgressIndicator, 1);
    auto* composer = new QHBoxLayout;
    composer->setContentsMargins(8, 6, 8, 10);
    composer->setSpacing(8);
    auto* field = new TextField;
    field->setDecoration(TextField::Decoration::Outlined);
    field->setDense(true);
    field->setHint(QStringLiteral("Mesaj yaz..."));
    // The field takes the width that the send button leaves.
    composer->addWidget(field, 1);
    auto* send = new FilledButton(QStringLiteral("Gönder"));
    send->setIconName(QStringLiteral("send"));
    composer->addWidget(send);
    layout->addLayout(composer);
    return screen;
}

// Attaches the notices after the navigator, while NoticesTest does it before. The bar has to
// appear above the screens in either order.
class ScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        _window.resize(420, 720);
        auto* layout = new QVBoxLayout(&_window);
        layout->setContentsMargins(0, 0, 0, 0);
        _nav = new Navigator(&_window);
        layout->addWidget(_nav);
        _notices = new Notices(&_window);
        _window.show();
    }

    QWidget _window;
    Navigator* _nav = nullptr;
    Notices* _notices = nullptr;
};

TEST_F(ScreenshotTest, HomeScreenWithANotice) {
    _nav->push(homeScreen());
    // Its five seconds comfortably outlast the waits below, so the bar is still up when the
    // picture is taken.
    _notices->showNotice(QStringLiteral("Ayşe: Akşam oyuna var mısın? ✅"), 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return _notices->snackBar()->isVisible(); }));
    QTest::qWait(200); // past the fade-in
    save(_window, QStringLiteral("ui_kit_home.png"));
}

TEST_F(ScreenshotTest, FormsButtonsAndAvatars) {
    _nav->push(formScreen());
    // Waits longer than the default 30 ms so that the progress indicator has moved on from its
    // first frame.
    save(_window, QStringLiteral("ui_kit_forms.png"), 400);
}

TEST_F(ScreenshotTest, PushedScreenWithASheet) {
    _nav->push(homeScreen());
    QWidget* chat = chatScreen();
    _nav->push(chat);
    // Created with the chat screen, yet the picture is taken of the whole window, so the sheet has
    // to be drawn inside that window to be seen.
    auto* sheet = new BottomSheet(chat);
    sheet->addAction(QStringLiteral("edit"), QStringLiteral("Düzenle"));
    sheet->addAction(QStringLiteral("delete"), QStringLiteral("Sil"));
    sheet->open();
    // Lets the sheet finish sliding in; with the default wait in save() that makes 380 ms.
    QTest::qWait(350);
    save(_window, QStringLiteral("ui_kit_chat_sheet.png"));
}

TEST_F(ScreenshotTest, Dialog) {
    _nav->push(homeScreen());
    // A local, so it is destroyed at the end of the test body, before the fixture's window that it
    // was given.
    Dialog dialog(&_window);
    dialog.setTitle(QStringLiteral("Mesajı düzenle"));
    auto* field = new TextField;
    field->setText(QStringLiteral("Merhaba dünya"));
    dialog.contentLayout()->addWidget(field);
    dialog.addTextButton(QStringLiteral("İptal"));
    dialog.addFilledButton(QStringLiteral("Kaydet"));
    // Has to return without waiting for the user, as the picture is taken on the next line.
    dialog.open();
    // Grabs the dialog itself, so the picture holds the dialog without the home screen behind it.
    save(dialog, QStringLiteral("ui_kit_dialog.png"));
}

} // namespace
} // namespace lunvik::ui
