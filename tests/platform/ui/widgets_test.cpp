#include "platform/ui/app_bar.h"
#include "platform/ui/bottom_navigation_bar.h"
#include "platform/ui/bottom_sheet.h"
#include "platform/ui/dialog.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/text_area.h"
#include "platform/ui/text_button.h"
#include "platform/ui/text_field.h"

#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace lunvik::ui {
namespace {

TEST(AppBarTest, ActionsAtTheEndCarryTooltipsAndCanBeDisabled) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // The layout hands the bar to the window on the stack, which deletes it; the same goes for the
    // other widgets made with new and added to a layout here.
    auto* bar = new AppBar(QStringLiteral("Oda: Genel"));
    layout->addWidget(bar);
    layout->addStretch(1);
    IconButton* image = bar->addAction(QStringLiteral("image"), QStringLiteral("Resim"));
    IconButton* file = bar->addAction(QStringLiteral("attach_file"), QStringLiteral("Dosya"));
    window.resize(400, 200);
    window.show();

    EXPECT_EQ(bar->title(), QStringLiteral("Oda: Genel"));
    EXPECT_EQ(image->toolTip(), QStringLiteral("Resim"));
    EXPECT_EQ(file->toolTip(), QStringLiteral("Dosya"));
    // Actions keep the order they were added in, and both lie in the right half of the bar.
    EXPECT_GT(file->x(), image->x());
    EXPECT_GT(image->x(), window.width() / 2);
    EXPECT_FALSE(bar->backButton()->isVisible()) << "no navigator: nothing to go back to";

    QSignalSpy clicks(file, &QAbstractButton::clicked);
    QTest::mouseClick(file, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 1);
    file->setEnabled(false);
    QTest::mouseClick(file, Qt::LeftButton);
    // The count stays at 1 because a disabled button swallows the click without emitting.
    EXPECT_EQ(clicks.count(), 1);
}

TEST(BottomNavigationBarTest, SelectingADestinationMarksItAndSignals) {
    BottomNavigationBar bar;
    EXPECT_EQ(bar.addDestination(QStringLiteral("chat_bubble_outline"), QStringLiteral("Odalar")), 0);
    EXPECT_EQ(bar.addDestination(QStringLiteral("group_outlined"), QStringLiteral("Arkadaşlar")), 1);
    bar.resize(400, 80);
    bar.show();
    EXPECT_EQ(bar.currentIndex(), 0);
    EXPECT_EQ(bar.label(1), QStringLiteral("Arkadaşlar"));

    QSignalSpy selected(&bar, &BottomNavigationBar::destinationSelected);
    QSignalSpy changed(&bar, &BottomNavigationBar::currentChanged);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.destinationRect(1).center());
    EXPECT_EQ(bar.currentIndex(), 1);
    ASSERT_EQ(selected.count(), 1);
    // The first at() picks the emission, the second its argument: the index of the destination
    // clicked.
    EXPECT_EQ(selected.at(0).at(0).toInt(), 1);
    EXPECT_EQ(changed.count(), 1);

    // Picking the selected one again still tells the screen; nothing changes.
    QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.destinationRect(1).center());
    EXPECT_EQ(selected.count(), 2);
    EXPECT_EQ(changed.count(), 1);

    // The screen's own setting does not count as the user's choice.
    bar.setCurrentIndex(0);
    // Moving from 1 back to 0 in code raises only the changed count, from 1 to 2; the selected
    // count stays at the two clicks.
    EXPECT_EQ(selected.count(), 2);
    EXPECT_EQ(changed.count(), 2);
    // With two destinations the valid indexes are 0 and 1, so 5 is ignored and the selection stays
    // at 0.
    bar.setCurrentIndex(5);
    EXPECT_EQ(bar.currentIndex(), 0);
}

TEST(TextFieldTest, HiddenTextDrawsBulletsAndKeepsTheText) {
    TextField field(QStringLiteral("Şifre"));
    field.setHiddenText(true);
    field.show();
    QTest::keyClicks(field.lineEdit(), QStringLiteral("abc 1"));
    EXPECT_EQ(field.text(), QStringLiteral("abc 1"));
    // Five typed characters give five bullets, the space included, while text() still returns what
    // was typed.
    EXPECT_EQ(field.lineEdit()->displayText(), QStringLiteral("•••••"));
    EXPECT_TRUE(field.hiddenText());
}

TEST(TextFieldTest, HintShowsOnlyWhenItDoesNotSitUnderTheLabel) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* labelled = new TextField(QStringLiteral("Email"));
    labelled->setHint(QStringLiteral("ornek@lunvik.app"));
    auto* composer = new TextField;
    composer->setDecoration(TextField::Decoration::Outlined);
    composer->setDense(true);
    composer->setHint(QStringLiteral("Mesaj yaz..."));
    layout->addWidget(labelled);
    layout->addWidget(composer);
    window.show();
    window.activateWindow();
    // Focus only takes effect in an active window, and the hint of the labelled field depends on
    // focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    EXPECT_EQ(composer->lineEdit()->placeholderText(), QStringLiteral("Mesaj yaz..."));
    composer->setFocus();
    // The labelled field is empty and without focus, so its label takes the place of the text and
    // the hint is held back until the focus arrives.
    EXPECT_TRUE(labelled->lineEdit()->placeholderText().isEmpty());
    labelled->setFocus();
    EXPECT_EQ(labelled->lineEdit()->placeholderText(), QStringLiteral("ornek@lunvik.app"));
    // A hint that changes while shown (the composer's "Gönderiliyor...") takes effect at once.
    composer->setHint(QStringLiteral("Gönderiliyor..."));
    EXPECT_EQ(composer->lineEdit()->placeholderText(), QStringLiteral("Gönderiliyor..."));
    EXPECT_LT(composer->sizeHint().height(), labelled->sizeHint().height());
}

TEST(TextFieldTest, EnterSignalsSubmittedOnly) {
    TextField field;
    QSignalSpy submitted(&field, &TextField::submitted);
    field.show();
    QTest::keyClick(field.lineEdit(), Qt::Key_Return);
    EXPECT_EQ(submitted.count(), 1);
}

TEST(ButtonTest, FilledAndTextButtonsClickAndAreNeverDefault) {
    FilledButton filled(QStringLiteral("Giriş Yap"));
    TextButton text(QStringLiteral("İptal"));
    // The casts give both pointers one type, which the braced list needs for its deduction.
    for (Button* b : {static_cast<Button*>(&filled), static_cast<Button*>(&text)}) {
        // An autoDefault button inside a QDialog would be clicked by Enter; the dialog test
        // further down relies on this being off.
        EXPECT_FALSE(b->autoDefault());
        EXPECT_FALSE(b->isDefault());
        EXPECT_EQ(b->sizeHint().height(), 40);
        EXPECT_GT(b->sizeHint().width(), b->fontMetrics().horizontalAdvance(b->text()));
    }
    EXPECT_EQ(filled.variant(), Button::Variant::Filled);
    EXPECT_EQ(text.variant(), Button::Variant::Text);
    filled.setIconName(QStringLiteral("send"));
    // The temporary has the same text and no icon, so the difference in width comes from the icon
    // alone.
    EXPECT_GT(filled.sizeHint().width(), FilledButton(QStringLiteral("Giriş Yap")).sizeHint().width());
}

TEST(ProgressIndicatorTest, AnimatesOnlyWhileVisible) {
    QWidget window;
    auto* indicator = new ProgressIndicator(&window);
    EXPECT_FALSE(indicator->isAnimating());
    window.show();
    EXPECT_TRUE(indicator->isAnimating());
    indicator->hide();
    EXPECT_FALSE(indicator->isAnimating());
    indicator->show();
    EXPECT_TRUE(indicator->isAnimating());
    // Hiding the parent hides the indicator too, though nobody called hide() on it, and the
    // animation must stop then as well.
    window.hide();
    EXPECT_FALSE(indicator->isAnimating());
}

TEST(ProgressIndicatorTest, PaintsItsArcInTheCentre) {
    ProgressIndicator indicator;
    indicator.resize(200, 120);
    indicator.show();
    QTest::qWait(50);
    const QImage image = indicator.grab().toImage();
    // Something is drawn within the centred circle's box and nothing near the corners.
    int inked = 0;
    // The centre of 200 by 120 is (100, 60), so this box reaches 20 pixels to each side of it.
    // Pixel (0, 0) serves as the background colour, and more than 20 of the 1600 pixels must
    // differ from it.
    for (int y = 40; y < 80; ++y) {
        for (int x = 80; x < 120; ++x) {
            inked += image.pixelColor(x, y) != image.pixelColor(0, 0) ? 1 : 0;
        }
    }
    EXPECT_GT(inked, 20);
    EXPECT_EQ(image.pixelColor(5, 5), image.pixelColor(0, 0));
    EXPECT_EQ(image.pixelColor(195, 115), image.pixelColor(0, 0));
}

// Gives each test a fresh 400 by 600 active window with a screen widget filling it. The window
// owns the screen, and a test may delete the screen early because Qt then drops it from the
// window's children.
class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        _window.resize(400, 600);
        _screen = new QWidget(&_window);
        _screen->setGeometry(_window.rect());
        _window.show();
        _window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&_window));
    }

    // The caller does not own the result: a sheet deletes itself after closing, so a test that
    // closes it should keep a QPointer.
    BottomSheet* openSheet() {
        auto* sheet = new BottomSheet(_screen);
        sheet->addAction(QStringLiteral("edit"), QStringLiteral("Düzenle"));
        sheet->addAction(QStringLiteral("delete"), QStringLiteral("Sil"));
        sheet->open();
        return sheet;
    }

    bool fullyOpen(BottomSheet* sheet) {
        // QRect::bottom() is the last row inside the rectangle, so in a window 600 high the panel
        // has fully risen at 599.
        return QTest::qWaitFor([&] { return sheet->panelGeometry().bottom() == _window.height() - 1; }, 2000);
    }

    QWidget _window;
    QWidget* _screen = nullptr;
};

TEST_F(OverlayTest, SheetRisesFromTheBottomAsTallAsItsContent) {
    BottomSheet* sheet = openSheet();
    EXPECT_TRUE(sheet->isOpen());
    ASSERT_TRUE(fullyOpen(sheet));
    const QRect panel = sheet->panelGeometry();
    EXPECT_EQ(panel.height(), sheet->contentLayout()->sizeHint().height());
    EXPECT_LT(panel.height(), _window.height() / 2) << "two rows, not the whole window";
    EXPECT_EQ(panel.width(), _window.width());
    EXPECT_EQ(sheet->geometry(), _window.rect()) << "covers the screen under it";

    // The rows are the sheet's actions, clickable, and a click inside does not close it.
    const QList<ListTile*> rows = sheet->findChildren<ListTile*>();
    ASSERT_EQ(rows.size(), 2);
    QSignalSpy edit(rows[0], &QAbstractButton::clicked);
    QTest::mouseClick(rows[0], Qt::LeftButton);
    EXPECT_EQ(edit.count(), 1);
    // Four pixels inside the panel's corner still counts as inside, so neither this click nor the
    // one on the row has closed the sheet.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, panel.topLeft() + QPoint(4, 4));
    EXPECT_TRUE(sheet->isOpen());
}

TEST_F(OverlayTest, SheetClosesOnAClickOutsideOrEscapeAndTellsSo) {
    for (const bool byEscape : {false, true}) {
        SCOPED_TRACE(byEscape ? "Escape" : "click outside");
        // Each pass needs a new sheet, since closing destroys it; the QPointer turns null when
        // that happens.
        QPointer<BottomSheet> sheet = openSheet();
        ASSERT_TRUE(fullyOpen(sheet));
        QSignalSpy closed(sheet.data(), &BottomSheet::closed);
        if (byEscape) {
            // The key goes to a row and not to the sheet, so Escape must work from a child widget
            // as well.
            QTest::keyClick(sheet->findChildren<ListTile*>().front(), Qt::Key_Escape);
        } else {
            // The panel takes less than half of the 600 pixels, so y = 50 lies well above it.
            QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(200, 50));
        }
        // isOpen() turns false right after the input, while the closed signal and the deletion may
        // come later and are waited for.
        EXPECT_FALSE(sheet->isOpen());
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed.count() == 1; }, 2000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 2000)) << "deletes itself";
    }
}

TEST_F(OverlayTest, SheetGoesWithTheScreenItWasOpenedFrom) {
    QPointer<BottomSheet> sheet = openSheet();
    bool closed = false;
    // The window is the context object because it outlives both the screen and the sheet.
    QObject::connect(sheet.data(), &BottomSheet::closed, &_window, [&] { closed = true; });
    delete _screen;
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 2000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 2000));
}

TEST_F(OverlayTest, DialogIgnoresEnterAndRejectsOnEscape) {
    Dialog dialog(_screen);
    dialog.setTitle(QStringLiteral("Mesajı düzenle"));
    auto* field = new TextField;
    field->setText(QStringLiteral("merhaba"));
    dialog.contentLayout()->addWidget(field);
    TextButton* cancel = dialog.addTextButton(QStringLiteral("İptal"));
    FilledButton* save = dialog.addFilledButton(QStringLiteral("Kaydet"));
    QObject::connect(cancel, &QAbstractButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(save, &QAbstractButton::clicked, &dialog, &QDialog::accept);
    EXPECT_EQ(dialog.title(), QStringLiteral("Mesajı düzenle"));

    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.open();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_GT(save->x(), cancel->x()) << "the main action last";
    EXPECT_GT(save->geometry().right(), dialog.width() - 60) << "actions sit at the end";
    // Centred over its window.
    const QPoint centre = _window.mapToGlobal(_window.rect().center());
    EXPECT_LE((dialog.mapToGlobal(dialog.rect().center()) - centre).manhattanLength(), 2);

    QTest::keyClick(field->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(finished.count(), 0);

    QTest::keyClick(field->lineEdit(), Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);

    dialog.open();
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// A text area in a dialog, as the message editor has it: as tall as its lines up to its most, so it
// scrolls only for a text of more lines than that.
TEST_F(OverlayTest, TextAreaScrollsOnlyPastItsMostLines) {
    struct Case {
        const char* name;
        QString text;
        int lines; // at least, as wrapped
        bool scrolls;
    };
    const auto lines = [](int n) {
        QStringList l;
        for (int i = 1; i <= n; ++i) {
            l << QStringLiteral("satır %1").arg(i);
        }
        return l.join(QLatin1Char('\n'));
    };
    const std::vector<Case> cases{
        {"one line", QStringLiteral("merhaba"), 1, false},
        {"an emoji in the line", QStringLiteral("merhaba 🎉"), 1, false},
        {"one line that wraps", QStringLiteral("uzun bir satır ").repeated(12).trimmed(), 2, false},
        {"a few lines", lines(3), 3, false},
        {"as many lines as the most", lines(10), 10, false},
        {"one line more than the most", lines(11), 11, true},
        {"many lines", lines(30), 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(_screen);
        dialog.setTitle(QStringLiteral("Mesajı düzenle"));
        auto* field = new TextArea(&dialog);
        field->setMaxLines(10);
        field->setText(c.text);
        dialog.contentLayout()->addWidget(field);
        dialog.open();
        field->setText(c.text); // measured again at the width it has once laid out
        QTest::qWait(50);
        QScrollBar* bar = field->editor()->verticalScrollBar();
        EXPECT_EQ(bar->isVisible(), c.scrolls) << "range " << bar->maximum() << ", height " << field->height();
        EXPECT_GE(field->lineCount(), c.lines);
        if (!c.scrolls) {
            EXPECT_EQ(bar->maximum(), 0) << "the text does not fit the field";
        }
        dialog.reject();
    }
}

} // namespace
} // namespace lunvik::ui
