#include "platform/ui/list_view.h"

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace lunvik::ui {
namespace {

// A list over a model of texts; each row is a label of the text, fixed to `height` unless it wraps.
struct ListFixture {
    explicit ListFixture(int rows, bool reverse = false, int rowHeight = 40, bool wrap = false)
        : height(rowHeight), wrap(wrap) {
        for (int i = 0; i < rows; ++i) {
            texts.push_back(QStringLiteral("row %1").arg(i));
        }
        list.setReverse(reverse);
        list.resize(300, 400);
        list.setBuilder([this](int index) {
            ++built;
            auto* label = new QLabel(texts[static_cast<std::size_t>(index)]);
            if (this->wrap) {
                label->setWordWrap(true);
            } else {
                label->setFixedHeight(height);
            }
            return label;
        });
        list.setCount(rows);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    QLabel* row(int index) const { return qobject_cast<QLabel*>(list.rowWidget(index)); }
    QRect rect(int index) const {
        QWidget* w = list.rowWidget(index);
        return w ? w->geometry() : QRect();
    }
    int viewHeight() const { return list.viewport()->height(); }
    // Rows in view are contiguous, in order along the list's direction.
    void expectContiguous() const {
        QWidget* previous = nullptr;
        for (int i = 0; i < list.count(); ++i) {
            QWidget* w = list.rowWidget(i);
            if (!w) {
                continue;
            }
            if (previous) {
                if (list.isReverse()) {
                    EXPECT_EQ(w->geometry().bottom() + 1, previous->geometry().top()) << "row " << i;
                } else {
                    EXPECT_EQ(previous->geometry().bottom() + 1, w->geometry().top()) << "row " << i;
                }
            }
            previous = w;
        }
    }

    int height;
    bool wrap;
    std::vector<QString> texts;
    int built = 0;
    ListView list;
};

TEST(ListViewTest, ALongListBuildsOnlyTheRowsInView) {
    ListFixture f(100000);
    EXPECT_LE(f.list.builtRowCount(), 11);
    EXPECT_LE(f.built, 12);
    EXPECT_EQ(f.rect(0).top(), 0);
    EXPECT_EQ(f.rect(0).height(), 40);
    EXPECT_EQ(f.rect(0).width(), f.list.viewport()->width());
    f.expectContiguous();

    // Dragging the bar to the middle shows the rows there, built on demand.
    QScrollBar* bar = f.list.verticalScrollBar();
    EXPECT_EQ(bar->maximum(), 100000 * 40 - f.viewHeight());
    bar->setValue(50000 * 40);
    EXPECT_NE(f.list.rowWidget(50000), nullptr);
    EXPECT_EQ(f.rect(50000).top(), 0);
    EXPECT_EQ(f.list.rowWidget(0), nullptr);
    EXPECT_LE(f.list.builtRowCount(), 11);
    EXPECT_LE(f.built, 30);
    f.expectContiguous();
}

TEST(ListViewTest, ScrollingStopsAtBothEnds) {
    ListFixture f(50);
    f.list.setPadding(8, 8);
    EXPECT_EQ(f.rect(0).top(), 8);
    f.list.scrollBy(1'000'000);
    ASSERT_NE(f.list.rowWidget(49), nullptr);
    EXPECT_EQ(f.rect(49).bottom() + 1 + 8, f.viewHeight())
        << "the last row and the end padding meet the edge";
    EXPECT_EQ(f.list.verticalScrollBar()->value(), f.list.verticalScrollBar()->maximum());
    f.list.scrollBy(-1'000'000);
    EXPECT_TRUE(f.list.isAtStart());
    EXPECT_EQ(f.rect(0).top(), 8);
    EXPECT_EQ(f.list.verticalScrollBar()->value(), 0);

    // Too few rows to fill the view: they rest at the start whatever is asked.
    ListFixture few(3);
    few.list.scrollBy(500);
    EXPECT_TRUE(few.list.isAtStart());
    EXPECT_EQ(few.rect(0).top(), 0);
}

TEST(ListViewTest, ReversedRowsSitAtTheBottomAndNewOnesShowThere) {
    ListFixture f(3, true);
    EXPECT_TRUE(f.list.isAtStart());
    EXPECT_EQ(f.rect(0).bottom() + 1, f.viewHeight()) << "row 0 at the bottom edge";
    EXPECT_EQ(f.rect(2).top(), f.viewHeight() - 120) << "space above the few rows";
    f.expectContiguous();

    f.texts.insert(f.texts.begin(), QStringLiteral("newest"));
    f.list.insertRows(0, 1);
    EXPECT_EQ(f.row(0)->text(), QStringLiteral("newest"));
    EXPECT_EQ(f.rect(0).bottom() + 1, f.viewHeight());
    EXPECT_EQ(f.row(1)->text(), QStringLiteral("row 0"));
    f.expectContiguous();

    // Resting at the bottom of a long list, a new row 0 shows at once too.
    ListFixture longer(100, true);
    longer.texts.insert(longer.texts.begin(), QStringLiteral("newest"));
    longer.list.insertRows(0, 1);
    ASSERT_NE(longer.row(0), nullptr);
    EXPECT_EQ(longer.row(0)->text(), QStringLiteral("newest"));
    EXPECT_EQ(longer.rect(0).bottom() + 1, longer.viewHeight());
    EXPECT_EQ(longer.list.verticalScrollBar()->value(), longer.list.verticalScrollBar()->maximum())
        << "reversed: the bar rests at its bottom";
}

TEST(ListViewTest, TheWheelMovesTheViewUpTowardsOlderRowsWhenReversed) {
    ListFixture f(100, true);
    const QPoint at(50, 50);
    QWheelEvent up(at, f.list.viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.list.viewport(), &up);
    EXPECT_FALSE(f.list.isAtStart());
    // One notch is three lines of 20 px: row 0 (40 px) is now below the bottom edge.
    EXPECT_EQ(f.list.rowWidget(0), nullptr);
    EXPECT_EQ(f.rect(1).bottom() + 1, f.viewHeight() + 20);
    QTest::keyClick(&f.list, Qt::Key_End);
    EXPECT_TRUE(f.list.isAtStart()) << "End: back to the newest row at the bottom";
}

TEST(ListViewTest, ChangesAwayFromTheViewLeaveItWhereItIs) {
    ListFixture f(100, true);
    f.list.scrollBy(1000); // 25 rows up
    ASSERT_FALSE(f.list.isAtStart());
    QLabel* watched = f.row(30);
    ASSERT_NE(watched, nullptr);
    const QRect before = watched->geometry();

    f.texts.insert(f.texts.begin(), {QStringLiteral("n1"), QStringLiteral("n2")});
    f.list.insertRows(0, 2);
    EXPECT_EQ(f.row(32), watched);
    EXPECT_EQ(watched->geometry(), before);

    f.texts.erase(f.texts.begin(), f.texts.begin() + 3);
    f.list.removeRows(0, 3);
    EXPECT_EQ(f.row(29), watched);
    EXPECT_EQ(watched->geometry(), before);
    EXPECT_EQ(f.list.count(), 99);

    // Removing rows in view: the next ones take their place.
    f.texts.erase(f.texts.begin() + 29);
    f.list.removeRows(29, 1);
    QTest::qWait(0); // removed rows go with the event loop
    ASSERT_NE(f.row(29), nullptr);
    EXPECT_EQ(f.row(29)->text(), QStringLiteral("row 31"));
    f.expectContiguous();
}

TEST(ListViewTest, UpdatedAndMovedRowsAreBuiltAgain) {
    ListFixture f(5);
    f.texts[1] = QStringLiteral("edited");
    f.list.updateRows(1, 1);
    EXPECT_EQ(f.row(1)->text(), QStringLiteral("edited"));

    std::rotate(f.texts.begin(), f.texts.begin() + 1, f.texts.begin() + 4); // row 0 to 3
    f.list.moveRow(0, 3);
    EXPECT_EQ(f.row(0)->text(), QStringLiteral("edited"));
    EXPECT_EQ(f.row(3)->text(), QStringLiteral("row 0"));
    f.expectContiguous();

    f.list.removeRows(2, 100); // more than there are: up to the end
    EXPECT_EQ(f.list.count(), 2);
    f.list.insertRows(-5, 0);
    f.list.moveRow(0, 7);
    EXPECT_EQ(f.list.count(), 2) << "out-of-range requests change nothing";
}

TEST(ListViewTest, RowsAreMeasuredAgainWhenTheyOrTheWidthChange) {
    ListFixture f(20, true, 0, true);
    const int oneLine = f.rect(1).height();
    ASSERT_GT(oneLine, 0);

    // Row 0 grows: the rows above it move up.
    f.row(0)->setText(QStringLiteral("a\nb\nc"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.rect(0).height() > 2 * oneLine; }));
    EXPECT_EQ(f.rect(0).bottom() + 1, f.viewHeight());
    f.expectContiguous();

    // Narrower: a long row wraps onto more lines.
    f.texts[3] = QString(QStringLiteral("word ")).repeated(20);
    f.list.updateRows(3, 1);
    const int wide = f.rect(3).height();
    f.list.resize(150, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.rect(3).height() > wide; }));
    f.expectContiguous();
}

} // namespace
} // namespace lunvik::ui
