/*
 * Exercises the list view in its two modes, rows that are widgets from a builder and rows painted
 * by a delegate, and the height sums kept in RowHeights. A fixture for each mode shows a 300 by
 * 400 list, so that a test can change it and compare row geometry with numbers worked out by hand.
 * The model is changed first and the list told afterwards, because the list reads rows back
 * through the builder or the delegate. RowHeights is checked on its own against a plain vector
 * under random operations.
 */
#include "platform/ui/list_view.h"
#include "platform/ui/row_heights.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QWheelEvent>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>

namespace lunvik::ui {
namespace {

// A list over a model of texts; each row is a label of the text, fixed to `height` unless it wraps.
struct ListFixture {
    // The builder is set before the count, so that the first rows already come from it. It
    // captures this, so the fixture has to stay where it was made. Inside the lambda, this->wrap
    // names the member rather than the constructor's parameter.
    explicit ListFixture(int rows, bool reverse = false, int rowHeight = 40, bool wrap = false)
        : height(rowHeight), wrap(wrap) {
        for (int i = 0; i < rows; ++i) {
            texts.push_back(QStringLiteral("row %1").arg(i));
        }
        list.setReverse(reverse);
        list.resize(300, 400);
        list.setBuilder([this](int index) {
            // Counts every call, rows built again included, so tests can bound the work done as
            // well as the rows present.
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
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    // Null for a row that is not built; the cast passes a null pointer through.
    QLabel* row(int index) const { return qobject_cast<QLabel*>(list.rowWidget(index)); }
    QRect rect(int index) const {
        QWidget* w = list.rowWidget(index);
        return w ? w->geometry() : QRect();
    }
    int viewHeight() const { return list.viewport()->height(); }
    // Rows in view are contiguous, in order along the list's direction.
    void expectContiguous() const {
        QWidget* previous = nullptr;
        // Goes over the whole count and skips rows that are not built. QRect::bottom() is the last
        // pixel inside, so neighbours meet when bottom plus one is the next top: a 40 px row at 0
        // ends at 39 and the next starts at 40.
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
    // The builder indexes this directly, so a test has to change it before it tells the list about
    // the change; otherwise rows would be built from the wrong text.
    std::vector<QString> texts;
    int built = 0;
    // Declared last and so destroyed first, while the texts its builder reads still exist.
    ListView list;
};

TEST(ListViewTest, ALongListBuildsOnlyTheRowsInView) {
    ListFixture f(100000);
    // Ten rows of 40 px fill 400 px; the bound leaves room for one more that is partly in view.
    EXPECT_LE(f.list.builtRowCount(), 11);
    EXPECT_LE(f.built, 12);
    EXPECT_EQ(f.rect(0).top(), 0);
    EXPECT_EQ(f.rect(0).height(), 40);
    EXPECT_EQ(f.rect(0).width(), f.list.viewport()->width());
    f.expectContiguous();

    // Dragging the bar to the middle shows the rows there, built on demand.
    QScrollBar* bar = f.list.verticalScrollBar();
    EXPECT_EQ(bar->maximum(), 100000 * 40 - f.viewHeight());
    // Row 50000 starts at 50000 * 40 = 2,000,000, so with the bar at that value its top is at the
    // view's edge.
    bar->setValue(50000 * 40);
    EXPECT_NE(f.list.rowWidget(50000), nullptr);
    EXPECT_EQ(f.rect(50000).top(), 0);
    EXPECT_EQ(f.list.rowWidget(0), nullptr);
    EXPECT_LE(f.list.builtRowCount(), 11);
    // A total since the start: the first rows plus those at the new place. Walking through the
    // rows between would take tens of thousands.
    EXPECT_LE(f.built, 30);
    f.expectContiguous();
}

TEST(ListViewTest, ScrollingStopsAtBothEnds) {
    ListFixture f(50);
    f.list.setPadding(8, 8);
    EXPECT_EQ(f.rect(0).top(), 8);
    // Far more than the 2000 px of rows, so the list has to stop at its end by itself.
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
    // Three rows take 120 of the 400 px, so there is nowhere to scroll to.
    few.list.scrollBy(500);
    EXPECT_TRUE(few.list.isAtStart());
    EXPECT_EQ(few.rect(0).top(), 0);
}

TEST(ListViewTest, ReversedRowsSitAtTheBottomAndNewOnesShowThere) {
    ListFixture f(3, true);
    EXPECT_TRUE(f.list.isAtStart());
    EXPECT_EQ(f.rect(0).bottom() + 1, f.viewHeight()) << "row 0 at the bottom edge";
    // Rows stack upwards from the bottom: three of 40 px put the top of row 2 at 120 px above the
    // lower edge, and the rest of the view stays empty.
    EXPECT_EQ(f.rect(2).top(), f.viewHeight() - 120) << "space above the few rows";
    f.expectContiguous();

    // In a reversed list the newest item is index 0, so it goes in at the front and the older rows
    // move one index up.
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
    // An angle delta of 120 is one notch of a usual wheel. The event goes to the viewport, where
    // wheel events over the rows arrive.
    QWheelEvent up(at, f.list.viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.list.viewport(), &up);
    EXPECT_FALSE(f.list.isAtStart());
    // One notch is three lines of 20 px: row 0 (40 px) is now below the bottom edge.
    EXPECT_EQ(f.list.rowWidget(0), nullptr);
    // Row 1 covers 40 to 80 px from the start edge and the view now begins at 60, so 20 px of the
    // row hang below the bottom.
    EXPECT_EQ(f.rect(1).bottom() + 1, f.viewHeight() + 20);
    QTest::keyClick(&f.list, Qt::Key_End);
    EXPECT_TRUE(f.list.isAtStart()) << "End: back to the newest row at the bottom";
}

TEST(ListViewTest, ChangesAwayFromTheViewLeaveItWhereItIs) {
    ListFixture f(100, true);
    f.list.scrollBy(1000); // 25 rows up
    ASSERT_FALSE(f.list.isAtStart());
    // In view after the scroll, which leaves rows 25 to 34 showing. The pointer is kept to prove
    // that the same widget survives the changes below and is not built anew.
    QLabel* watched = f.row(30);
    ASSERT_NE(watched, nullptr);
    const QRect before = watched->geometry();

    f.texts.insert(f.texts.begin(), {QStringLiteral("n1"), QStringLiteral("n2")});
    f.list.insertRows(0, 2);
    // Two rows in front move it from 30 to 32; taking three away below brings it to 29. Neither
    // may shift it on the screen, although the distance to the start changes by 80 and then 120
    // px.
    EXPECT_EQ(f.row(32), watched);
    EXPECT_EQ(watched->geometry(), before);

    f.texts.erase(f.texts.begin(), f.texts.begin() + 3);
    f.list.removeRows(0, 3);
    EXPECT_EQ(f.row(29), watched);
    EXPECT_EQ(watched->geometry(), before);
    EXPECT_EQ(f.list.count(), 99);

    // Removing rows in view: the next ones take their place.
    f.texts.erase(f.texts.begin() + 29);
    // This removes the watched row itself, so its pointer must not be used from here on. Index i
    // now holds the old row i + 1: "row 30" goes from 29 and "row 31" takes its place.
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

    // Turns the first four texts by one place: 0, edited, 2, 3 becomes edited, 2, 3, 0. The target
    // given to moveRow is thus the index the row has afterwards.
    std::rotate(f.texts.begin(), f.texts.begin() + 1, f.texts.begin() + 4); // row 0 to 3
    f.list.moveRow(0, 3);
    EXPECT_EQ(f.row(0)->text(), QStringLiteral("edited"));
    EXPECT_EQ(f.row(3)->text(), QStringLiteral("row 0"));
    f.expectContiguous();

    // The texts are left longer than the list here, which does no harm as the builder is asked for
    // indexes below the count only.
    f.list.removeRows(2, 100); // more than there are: up to the end
    EXPECT_EQ(f.list.count(), 2);
    f.list.insertRows(-5, 0);
    f.list.moveRow(0, 7);
    EXPECT_EQ(f.list.count(), 2) << "out-of-range requests change nothing";
}

TEST(ListViewTest, RowsAreMeasuredAgainWhenTheyOrTheWidthChange) {
    // The row height of 0 is not used, since wrapping rows take their height from the label. Row 1
    // serves as the measure of one line, because row 0 is about to grow.
    ListFixture f(20, true, 0, true);
    const int oneLine = f.rect(1).height();
    ASSERT_GT(oneLine, 0);

    // Row 0 grows: the rows above it move up.
    f.row(0)->setText(QStringLiteral("a\nb\nc"));
    // The new height need not be there when setText returns, so the test waits for it. Three lines
    // must come out taller than two.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.rect(0).height() > 2 * oneLine; }));
    EXPECT_EQ(f.rect(0).bottom() + 1, f.viewHeight());
    f.expectContiguous();

    // Narrower: a long row wraps onto more lines.
    f.texts[3] = QString(QStringLiteral("word ")).repeated(20);
    // Built and measured at the full width first, so that the growth after the resize can come
    // only from the narrower view.
    f.list.updateRows(3, 1);
    const int wide = f.rect(3).height();
    f.list.resize(150, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.rect(3).height() > wide; }));
    f.expectContiguous();
}

// ---- prefix sums ----

// Every operation at random against a plain vector summed row by row: ends and middle, bursts that
// make the slots grow and shrink, any estimate and gap, every offset and the boundaries of each.
TEST(RowHeightsTest, AgreesWithSummingEveryRow) {
    // A fixed seed repeats the same sequence on each run with the same standard library, so the
    // step number in a failure leads back to the same state.
    std::mt19937 random(20240611);
    const auto pick = [&random](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    // The order has to match the weights below, since the distribution draws an index that is used
    // as the operation.
    enum Op {
        InsertFront,
        InsertBack,
        InsertMiddle,
        RemoveFront,
        RemoveBack,
        RemoveMiddle,
        Set,
        Forget,
        ForgetAll,
        Assign
    };
    // Inserts weigh 9 against 5.5 for removals, so the rows tend to grow. The last two weigh 0.05
    // of 23.6, about six draws each in 3000 steps; more often, they would keep wiping out the
    // heights and the size the other operations build up.
    std::discrete_distribution<int> ops({5, 3, 1, 2.5, 2, 1, 7, 2, 0.05, 0.05});
    RowHeights heights;
    std::vector<int> model; // -1: unknown
    std::size_t largest = 0;
    for (int step = 0; step < 3000; ++step) {
        const int n = static_cast<int>(model.size());
        // Mostly a few rows; now and then a burst, so the slot array is outgrown on either side.
        const int burst = pick(0, 9) == 0 ? pick(10, 120) : pick(1, 4);
        const int op = ops(random);
        switch (op) {
        case InsertFront:
            heights.insert(0, burst);
            model.insert(model.begin(), static_cast<std::size_t>(burst), -1);
            break;
        case InsertBack:
            heights.insert(n, burst);
            model.insert(model.end(), static_cast<std::size_t>(burst), -1);
            break;
        case InsertMiddle:
            // With two rows or more there is a place strictly inside, from 1 to n - 1; the ends
            // have operations of their own.
            if (n >= 2) {
                const int at = pick(1, n - 1);
                heights.insert(at, burst);
                model.insert(model.begin() + at, static_cast<std::size_t>(burst), -1);
            }
            break;
        case RemoveFront:
        case RemoveBack:
            if (n > 0) {
                // Cut to the rows there are. With three rows and a burst of four, removing from
                // the back takes all three starting at index 0.
                const int c = std::min(n, burst);
                const int at = op == RemoveFront ? 0 : n - c;
                heights.remove(at, c);
                model.erase(model.begin() + at, model.begin() + at + c);
            }
            break;
        case RemoveMiddle:
            if (n >= 3) {
                const int at = pick(1, n - 2);
                // The position is at most n - 2, so at least one row can go. With three rows that
                // is row 1 alone, and the first and the last both stay.
                const int c = pick(1, std::min(burst, n - 1 - at)); // the last row stays
                heights.remove(at, c);
                model.erase(model.begin() + at, model.begin() + at + c);
            }
            break;
        case Set:
            for (int k = 0; k < 3 && n > 0; ++k) {
                const int at = pick(0, n - 1);
                // A quarter of the heights are zero, to keep a known height of 0 apart from an
                // unknown one, which is -1. The same row may be drawn twice in one step; the later
                // height then counts.
                const int h = pick(0, 3) == 0 ? 0 : pick(1, 90);
                heights.set(at, h);
                model[static_cast<std::size_t>(at)] = h;
            }
            break;
        case Forget:
            if (n > 0) {
                const int at = pick(0, n - 1);
                // The row may be unknown already; forgetting it again must leave the sums alone.
                heights.forget(at);
                model[static_cast<std::size_t>(at)] = -1;
            }
            break;
        case ForgetAll:
            heights.forgetAll();
            std::fill(model.begin(), model.end(), -1);
            break;
        case Assign:
            model.assign(static_cast<std::size_t>(pick(0, 60)), -1);
            heights.assign(static_cast<int>(model.size()));
            break;
        }

        largest = std::max(largest, model.size());
        const int size = static_cast<int>(model.size());
        ASSERT_EQ(heights.size(), size) << "step " << step;
        long long knownSum = 0;
        int knownCount = 0;
        for (int i = 0; i < size; ++i) {
            const int h = model[static_cast<std::size_t>(i)];
            ASSERT_EQ(heights.height(i), h) << "step " << step << " row " << i;
            // A height of zero counts as known here, though it adds nothing to the sum.
            if (h >= 0) {
                knownSum += h;
                ++knownCount;
            }
        }
        ASSERT_EQ(heights.knownSum(), knownSum);
        ASSERT_EQ(heights.knownCount(), knownCount);

        // Zero estimate and gap too: offsets then stand still across rows, and the last row of a
        // flat run is the answer.
        const int estimate = pick(0, 2) == 0 ? 0 : pick(1, 60);
        const int gap = pick(0, 2) == 0 ? 0 : pick(1, 8);
        // Entry k is where row k starts, and the last entry is the full length. A gap follows
        // every row, the last included. Heights 40, unknown and 20 with an estimate of 30 and a
        // gap of 5 give 0, 45, 80, 105.
        std::vector<long long> offsets(1, 0);
        for (int h : model) {
            offsets.push_back(offsets.back() + (h >= 0 ? h : estimate) + gap);
        }
        // The largest row number whose offset does not exceed the length. With 0, 45, 80, 105 a
        // length of 79 gives 1 and 80 gives 2. A negative length has no such offset and is raised
        // from -1 to 0.
        const auto fitting = [&offsets](long long length) {
            const auto above = std::upper_bound(offsets.begin(), offsets.end(), length);
            return std::max(0, static_cast<int>(above - offsets.begin()) - 1);
        };
        for (int k = 0; k <= size; ++k) {
            const long long at = offsets[static_cast<std::size_t>(k)];
            ASSERT_EQ(heights.offsetOf(k, estimate, gap), at) << "step " << step << " row " << k;
            // One below, on and one above each boundary, where an error by one row or one pixel
            // would show.
            for (long long length : {at - 1, at, at + 1}) {
                ASSERT_EQ(heights.countFitting(length, estimate, gap), fitting(length))
                    << "step " << step << " length " << length << " estimate " << estimate << " gap " << gap;
            }
        }
        ASSERT_EQ(heights.countFitting(-1000, estimate, gap), 0);
        ASSERT_EQ(heights.countFitting(offsets.back() + 1000, estimate, gap), size);
    }
    EXPECT_GT(largest, 400u) << "the rows outgrew their slots a few times";
}

// ---- painted rows ----

// Rows of 40 px unless heightOf says otherwise; records what the list asks of it.
struct RecordingDelegate : ListDelegate {
    int rowHeight(int index, int width) override {
        ++measured;
        lastWidth = width;
        // An empty function tests false, so without one the rows are 40 px.
        return heightOf ? heightOf(index) : 40;
    }
    void paintRow(QPainter& painter, int index, const QRect& rect) override {
        painted.push_back(index);
        EXPECT_TRUE(painter.hasClipping());
        // The list must clip to exactly the row it hands over. The fill that follows goes 10 px
        // over on each side and relies on that clip.
        EXPECT_EQ(painter.clipBoundingRect().toAlignedRect(), rect) << "row " << index;
        painter.fillRect(rect.adjusted(-10, -10, 10, 10), Qt::darkCyan); // stays inside the row
    }
    void rowShown(int index) override { shown.push_back(index); }
    void rowHidden(int index) override { hidden.push_back(index); }
    // Leaves the number of measurements as it is; tests take a copy of it and compare the
    // difference.
    void clearLog() {
        shown.clear();
        hidden.clear();
        painted.clear();
    }

    std::function<int(int)> heightOf;
    int measured = 0;
    int lastWidth = -1;
    std::vector<int> shown;
    std::vector<int> hidden;
    std::vector<int> painted;
};

std::set<int> range(int from, int to) { // [from, to]
    std::set<int> rows;
    for (int i = from; i <= to; ++i) {
        rows.insert(i);
    }
    return rows;
}

// Drops order and repeats, so tests that care about a row being reported twice compare the length
// of the log too.
std::set<int> asSet(const std::vector<int>& rows) {
    return {rows.begin(), rows.end()};
}

struct PaintedFixture {
    // The height function goes in before the list gets its delegate and its rows, because laying
    // out the rows asks for it. The log is cleared at the end, so a test sees only what its own
    // changes cause.
    explicit PaintedFixture(int rows, bool reverse = false, std::function<int(int)> heightOf = {}) {
        delegate.heightOf = std::move(heightOf);
        list.setReverse(reverse);
        list.resize(300, 400);
        list.setDelegate(&delegate);
        list.setCount(rows);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
        QTest::qWait(0); // the scroll bar shows after the first layout
        delegate.clearLog();
    }

    int viewHeight() const { return list.viewport()->height(); }
    // The rows laid out now, in order; they follow each other without gaps or overlaps.
    std::vector<int> realized() const {
        std::vector<int> rows;
        for (int i = 0; i < list.count(); ++i) {
            // A row that is not laid out has a null rectangle, which is how painted rows out of
            // view are told apart without widgets.
            if (!list.rowRect(i).isNull()) {
                rows.push_back(i);
            }
        }
        for (std::size_t k = 1; k < rows.size(); ++k) {
            const QRect previous = list.rowRect(rows[k - 1]);
            const QRect rect = list.rowRect(rows[k]);
            EXPECT_EQ(rows[k], rows[k - 1] + 1);
            if (list.isReverse()) {
                EXPECT_EQ(rect.bottom() + 1, previous.top()) << "row " << rows[k];
            } else {
                EXPECT_EQ(previous.bottom() + 1, rect.top()) << "row " << rows[k];
            }
        }
        EXPECT_EQ(static_cast<int>(rows.size()), list.builtRowCount());
        return rows;
    }
    // Waits until these rows have been painted.
    bool waitPainted(const std::set<int>& rows) {
        return QTest::qWaitFor([&] {
            // The log keeps growing across paint passes, so rows painted in separate passes count
            // together. std::includes needs sorted input, which the sets provide.
            const std::set<int> painted = asSet(delegate.painted);
            return std::includes(painted.begin(), painted.end(), rows.begin(), rows.end());
        });
    }

    RecordingDelegate delegate; // outlives the list
    ListView list;
};

TEST(ListViewTest, PaintedRowsRealizeAndPaintOnlyTheRowsInView) {
    PaintedFixture f(100000);
    EXPECT_EQ(f.realized(), std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(f.list.rowWidget(0), nullptr) << "no widgets when painted";
    EXPECT_EQ(f.list.rowRect(0), QRect(0, 0, f.list.viewport()->width(), 40));
    EXPECT_EQ(f.delegate.lastWidth, f.list.viewport()->width());
    // repaint() paints before it returns, so the log can be read on the next line without waiting.
    f.list.viewport()->repaint();
    EXPECT_EQ(asSet(f.delegate.painted), range(0, 9));

    // Dragging the bar to the middle measures only what comes into view.
    const int measured = f.delegate.measured;
    QScrollBar* bar = f.list.verticalScrollBar();
    EXPECT_EQ(bar->maximum(), 100000 * 40 - f.viewHeight());
    // The extra 15 px cut into row 50000, so its top is at -15. Row 50010 then starts at 385 and
    // is still in view, which makes eleven rows rather than ten.
    bar->setValue(50000 * 40 + 15);
    EXPECT_EQ(f.realized(), std::vector<int>({50000, 50001, 50002, 50003, 50004, 50005, 50006, 50007, 50008,
                                              50009, 50010}));
    EXPECT_EQ(f.list.rowRect(50000).top(), -15);
    EXPECT_LE(f.delegate.measured - measured, 12);
    EXPECT_EQ(asSet(f.delegate.hidden), range(0, 9));
    EXPECT_EQ(asSet(f.delegate.shown), range(50000, 50010));
    EXPECT_EQ(f.delegate.shown.size(), 11u) << "each once";
    EXPECT_TRUE(f.waitPainted(range(50000, 50010)));
    // The measured rows are as high as the list assumed, so the bar has no reason to move.
    EXPECT_EQ(bar->value(), 50000 * 40 + 15);

    // The far end by the keyboard: the prefix sums, not a walk over every row.
    QTest::keyClick(&f.list, Qt::Key_End);
    EXPECT_EQ(f.list.rowRect(99999).bottom() + 1, f.viewHeight());
    // Counted from before the drag, so it covers the middle and the end together.
    EXPECT_LE(f.delegate.measured - measured, 40);
    QTest::keyClick(&f.list, Qt::Key_Home);
    EXPECT_TRUE(f.list.isAtStart());
    EXPECT_EQ(f.list.rowRect(0).top(), 0);
}

// After each change, which rows the delegate is told came into view and went out of it.
TEST(ListViewTest, PaintedRowsAreShownAndHiddenAsTheViewChanges) {
    struct Case {
        const char* name;
        bool reverse;
        std::function<void(ListView&)> change;
        // The indexes are those the rows have once the change is made. With a new row 0 in a
        // reversed list, the old row 9 is pushed out and reported hidden as 10.
        std::set<int> shown;
        std::set<int> hidden;
        std::vector<int> realized;
    };
    const std::vector<Case> cases = {
        {"scrolled by a row",
         false,
         [](ListView& l) { l.scrollBy(40); },
         {10},
         {0},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"scrolled by half a row",
         false,
         [](ListView& l) { l.scrollBy(20); },
         {10},
         {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"updated in view",
         false,
         [](ListView& l) { l.updateRows(3, 2); },
         {3, 4},
         {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"updated out of view",
         false,
         [](ListView& l) { l.updateRows(50, 5); },
         {},
         {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Row 2 goes without a word; the rows below move up and row 9 comes in; the moved row
        // comes in at 5, pushing the last one out.
        {"moved", false, [](ListView& l) { l.moveRow(2, 5); }, {5, 9}, {10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"removed",
         false,
         [](ListView& l) { l.removeRows(0, 3); },
         {7, 8, 9},
         {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"shorter view",
         false,
         [](ListView& l) { l.resize(300, 200); },
         {},
         {5, 6, 7, 8, 9},
         {0, 1, 2, 3, 4}},
        {"all new", false, [](ListView& l) { l.setCount(3); }, {0, 1, 2}, {}, {0, 1, 2}},
        {"new row 0, reversed",
         true,
         [](ListView& l) { l.insertRows(0, 1); },
         {0},
         {10},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"scrolled up, reversed",
         true,
         [](ListView& l) { l.scrollBy(80); },
         {10, 11},
         {0, 1},
         {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"new rows away from the view",
         true,
         [](ListView& l) {
             // The scroll moves the view from rows 0 to 9 to rows 10 to 19 and causes the only
             // reports. Five rows in front then turn those into 15 to 24, and the removal lies
             // beyond them.
             l.scrollBy(400);
             l.insertRows(0, 5);
             l.removeRows(90, 5);
         },
         {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list for each case, so that none starts from what an earlier one left.
        PaintedFixture f(100, c.reverse);
        c.change(f.list);
        EXPECT_EQ(asSet(f.delegate.shown), c.shown);
        // The sets hide repeats; equal sizes show that a row was reported once. No event loop runs
        // in between, so the reports have to be made before the change returns.
        EXPECT_EQ(f.delegate.shown.size(), c.shown.size());
        EXPECT_EQ(asSet(f.delegate.hidden), c.hidden);
        EXPECT_EQ(f.delegate.hidden.size(), c.hidden.size());
        EXPECT_EQ(f.realized(), c.realized);
    }
}

// Where rows sit, in both directions, with spacing and padding; rowAt finds each of them and
// nothing between them.
TEST(ListViewTest, PaintedRowsAreLaidOutAndFoundByPlace) {
    struct Case {
        const char* name;
        bool reverse;
        int rows;
        int spacing;
        int padStart;
        int padSides;
    };
    const std::vector<Case> cases = {
        {"forward", false, 1000, 0, 0, 0},
        {"reversed", true, 1000, 0, 0, 0},
        {"reversed, few rows", true, 3, 0, 0, 0},
        {"spacing and padding", false, 1000, 6, 10, 12},
        {"reversed, spacing and padding", true, 3, 6, 10, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Heights repeat as 30, 40, 50, so a mix-up of rows shows up as a wrong height or place.
        PaintedFixture f(c.rows, c.reverse, [](int index) { return 30 + index % 3 * 10; });
        f.list.setSpacing(c.spacing);
        f.list.setPadding(c.padStart, 0, c.padSides);
        const int width = f.list.viewport()->width() - 2 * c.padSides;
        int edge = c.padStart; // from the start edge: the top, or the bottom when reversed
        for (int i = 0; i < c.rows; ++i) {
            const QRect rect = f.list.rowRect(i);
            // In a 400 px view without spacing or padding, row 10 starts at 390 and is still laid
            // out, while row 11 would start at 430. At that row the number laid out must equal its
            // index, and the loop ends.
            if (edge >= f.viewHeight()) {
                EXPECT_TRUE(rect.isNull()) << "row " << i << " is beyond the view";
                EXPECT_EQ(f.list.builtRowCount(), i);
                break;
            }
            const int h = 30 + i % 3 * 10;
            // Turned over for a reversed list: with 10 px of padding, row 0 of 30 px starts at 400
            // - 10 - 30 = 360.
            const int top = c.reverse ? f.viewHeight() - edge - h : edge;
            EXPECT_EQ(rect, QRect(c.padSides, top, width, h)) << "row " << i;
            EXPECT_EQ(f.list.rowAt(rect.center()), i);
            EXPECT_EQ(f.list.rowAt(rect.topLeft()), i);
            EXPECT_EQ(f.list.rowAt(rect.bottomRight()), i);
            if (c.padSides > 0) {
                EXPECT_EQ(f.list.rowAt(QPoint(c.padSides - 1, rect.center().y())), -1) << "beside";
            }
            if (c.spacing > 0) {
                // The first pixel past the row in list direction, above it when reversed. It
                // belongs to the spacing and so to no row.
                const int between = c.reverse ? rect.top() - 1 : rect.bottom() + 1;
                EXPECT_EQ(f.list.rowAt(QPoint(rect.center().x(), between)), -1) << "after row " << i;
            }
            edge += h + c.spacing;
        }
    }
    PaintedFixture f(3, true);
    EXPECT_EQ(f.list.rowAt(QPoint(10, 10)), -1) << "the space above a few reversed rows";
    // Three rows end at index 2, so 3 is just past the end; both bad indexes give an empty
    // rectangle.
    EXPECT_EQ(f.list.rowRect(3), QRect());
    EXPECT_EQ(f.list.rowRect(-1), QRect());
}

TEST(ListViewTest, ANewRow0ShowsAtOnceInAReversedPaintedList) {
    PaintedFixture f(100000, true);
    for (int n = 1; n <= 200; ++n) {
        f.list.insertRows(0, 1);
        ASSERT_EQ(f.list.rowRect(0).bottom() + 1, f.viewHeight());
        ASSERT_TRUE(f.list.isAtStart());
    }
    EXPECT_EQ(f.list.count(), 100200);
    // The rows already in view change their index with each insert but must not be announced
    // again.
    EXPECT_EQ(f.delegate.shown.size(), 200u) << "each new row 0, once";
    EXPECT_EQ(f.list.verticalScrollBar()->value(), f.list.verticalScrollBar()->maximum());
    EXPECT_TRUE(f.waitPainted({0, 1, 9}));

    // Scrolled up, new rows leave the view where it is: the same rows, one index on.
    f.list.scrollBy(1000);
    // The scroll of 1000 px puts rows 25 to 34 in view, so row 30 has a rectangle to compare.
    const QRect watched = f.list.rowRect(30);
    f.delegate.clearLog();
    f.list.insertRows(0, 1);
    EXPECT_EQ(f.list.rowRect(31), watched);
    EXPECT_TRUE(f.delegate.shown.empty());
    EXPECT_TRUE(f.delegate.hidden.empty());
}

TEST(ListViewTest, RepaintedRowsKeepTheirHeightsAndUpdatedOnesAreMeasuredAgain) {
    int tall = -1;
    PaintedFixture f(100, false, [&tall](int index) { return index == tall ? 90 : 40; });
    // Gets the first painting out of the way, so that what is painted after the log is cleared
    // comes from repaintRows.
    f.list.viewport()->repaint();
    tall = 2; // the row's content grew

    const int measured = f.delegate.measured;
    f.delegate.clearLog();
    f.list.repaintRows(2, 2);
    EXPECT_TRUE(f.waitPainted({2, 3}));
    EXPECT_EQ(asSet(f.delegate.painted), std::set<int>({2, 3})) << "only the rows asked for";
    EXPECT_EQ(f.delegate.measured, measured);
    // The delegate would answer 90 by now, but a repaint does not ask it; the old height stays
    // until the row is updated.
    EXPECT_EQ(f.list.rowRect(2).height(), 40);
    EXPECT_TRUE(f.delegate.shown.empty());
    f.list.repaintRows(500, 3); // out of range or out of view: nothing to do

    f.list.updateRows(2, 1);
    EXPECT_EQ(f.delegate.measured, measured + 1);
    EXPECT_EQ(f.list.rowRect(2).height(), 90);
    EXPECT_EQ(f.list.rowRect(3).top(), 80 + 90);
    EXPECT_EQ(f.delegate.shown, std::vector<int>({2}));
    // Row 2 now ends at 170, so row 8 starts at 370 and row 9 at 410, just beyond the 400 px view.
    EXPECT_EQ(f.delegate.hidden, std::vector<int>({9}));
    // Called for the checks it makes on the way; the rows it returns are not needed.
    f.realized();
    EXPECT_TRUE(f.waitPainted({2, 3, 7}));
}

// Gestures over painted rows and what the list makes of them. Rows are 40 px; the press is at
// (10, 15) into row 3 unless said otherwise.
TEST(ListViewTest, PaintedRowsReportClicksLongPressesAndMenus) {
    QStyleHints* hints = QGuiApplication::styleHints();
    const int interval = hints->mousePressAndHoldInterval();
    // Shortened to keep the waits brief. The setting belongs to the whole application, so the
    // guard below puts the old value back on every way out, an ASSERT that returns early included.
    hints->setMousePressAndHoldInterval(150);
    struct Restore {
        int interval;
        ~Restore() { QGuiApplication::styleHints()->setMousePressAndHoldInterval(interval); }
    } restore{interval};

    struct Event {
        QString kind;
        int index;
        // Relative to the row's top left corner: (20, 150) in the view is (20, 30) in row 3, which
        // starts at 120.
        QPoint rowPos;
    };
    struct Case {
        const char* name;
        std::function<void(PaintedFixture&)> gesture;
        std::vector<Event> events;
    };
    const auto at = [](int row, QPoint inRow = QPoint(10, 15)) { return QPoint(0, row * 40) + inRow; };
    // Well past the 150 ms interval, so a long press that was not called off would have been
    // reported by the end.
    const auto holdPast = [] { QTest::qWait(400); };
    const auto menuEvent = [](PaintedFixture& f, QContextMenuEvent::Reason reason, QPoint viewportPos) {
        QWidget* v = f.list.viewport();
        QContextMenuEvent event(reason, viewportPos, v->mapToGlobal(viewportPos));
        // A mouse menu event goes to the viewport under the pointer, one from the keyboard to the
        // list itself. The result tells whether the list took the event or left it to its parents.
        QApplication::sendEvent(reason == QContextMenuEvent::Mouse ? v : static_cast<QWidget*>(&f.list),
                                &event);
        return event.isAccepted();
    };
    const std::vector<Case> cases = {
        {"click",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(3));
             // Released elsewhere in the same row than pressed: the click carries the place of the
             // release.
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(3, {20, 30}));
         },
         {{"click", 3, {20, 30}}}},
        {"released on another row",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(3));
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(4));
         },
         {}},
        {"long press, then no click",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(3));
             // Made after the press, which is early enough because the signal comes only after the
             // hold interval, while wait() runs the event loop.
             QSignalSpy longPressed(&f.list, &ListView::rowLongPressed);
             EXPECT_TRUE(longPressed.wait());
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(3));
         },
         {{"long", 3, {10, 15}}}},
        {"moved while held: a click, not a long press",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(3));
             // Moves 5 px more than the drag distance yet stays in row 3. That ends the hold,
             // while the release can still be a click.
             QTest::mouseMove(f.list.viewport(), at(3, {10 + QApplication::startDragDistance() + 5, 15}));
             holdPast();
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(3, {30, 15}));
         },
         {{"click", 3, {30, 15}}}},
        {"scrolled a little, released on the same row",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(3));
             // After 10 px the release point lies at 145 in the content, still inside row 3 from
             // 120 to 160. The missing click is therefore due to the scrolling and not to another
             // row.
             f.list.scrollBy(10);
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(3));
         },
         {}},
        {"scrolled, then held on",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(3));
             f.list.verticalScrollBar()->setValue(5);
             holdPast();
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(3));
         },
         {}},
        {"rows changed while held",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(3));
             // Index 3 no longer means the row that was pressed, so neither a long press nor a
             // click may be reported.
             f.list.insertRows(0, 1);
             holdPast();
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(3));
         },
         {}},
        {"another row repainted while held",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(3));
             f.list.repaintRows(5, 1);
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(3));
         },
         {{"click", 3, {10, 15}}}},
        {"below the rows",
         [&](PaintedFixture& f) {
             // Two rows end at 80 px, and the presses at 215 hit no row.
             f.list.setCount(2);
             QTest::mousePress(f.list.viewport(), Qt::LeftButton, {}, at(5));
             QTest::mouseRelease(f.list.viewport(), Qt::LeftButton, {}, at(5));
             QTest::mousePress(f.list.viewport(), Qt::RightButton, {}, at(5));
             QTest::mouseRelease(f.list.viewport(), Qt::RightButton, {}, at(5));
             EXPECT_FALSE(menuEvent(f, QContextMenuEvent::Mouse, at(5))) << "left to the parents";
         },
         {}},
        {"right click",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::RightButton, {}, at(3));
             QTest::mouseRelease(f.list.viewport(), Qt::RightButton, {}, at(3));
         },
         {{"menu", 3, {10, 15}}}},
        {"right press and the menu event the window makes of it: once",
         [&](PaintedFixture& f) {
             QTest::mousePress(f.list.viewport(), Qt::RightButton, {}, at(3));
             EXPECT_TRUE(menuEvent(f, QContextMenuEvent::Mouse, at(3)));
             QTest::mouseRelease(f.list.viewport(), Qt::RightButton, {}, at(3));
             // The menu event right after the press is taken but not reported a second time. This
             // one comes after the release and stands on its own, so it is reported.
             EXPECT_TRUE(menuEvent(f, QContextMenuEvent::Mouse, at(6, {5, 5})));
         },
         {{"menu", 3, {10, 15}}, {"menu", 6, {5, 5}}}},
        {"menu key, at the row under the mouse",
         [&](PaintedFixture& f) {
             // The event itself says (0, 0), which would be row 0; the expected row 7 can only
             // come from the cursor.
             QCursor::setPos(f.list.viewport()->mapToGlobal(at(7, {12, 8})));
             EXPECT_TRUE(menuEvent(f, QContextMenuEvent::Keyboard, QPoint(0, 0)));
         },
         {{"menu", 7, {12, 8}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaintedFixture f(100);
        std::vector<Event> events;
        QObject::connect(&f.list, &ListView::rowClicked, &f.list, [&events](int i, QPoint p) {
            events.push_back({QStringLiteral("click"), i, p});
        });
        QObject::connect(&f.list, &ListView::rowLongPressed, &f.list, [&events](int i, QPoint p) {
            events.push_back({QStringLiteral("long"), i, p});
        });
        QObject::connect(&f.list, &ListView::rowContextMenuRequested, &f.list, [&events](int i, QPoint p) {
            events.push_back({QStringLiteral("menu"), i, p});
        });
        c.gesture(f);
        // Stops before the loop below would index past the shorter list. It leaves the whole test,
        // so later cases do not run.
        ASSERT_EQ(events.size(), c.events.size());
        for (std::size_t k = 0; k < events.size(); ++k) {
            EXPECT_EQ(events[k].kind, c.events[k].kind);
            EXPECT_EQ(events[k].index, c.events[k].index);
            EXPECT_EQ(events[k].rowPos, c.events[k].rowPos);
        }
    }
}

// A delegate that reacts to what it is shown by asking the list for changes from inside its hooks:
// the list takes them once its layout is done.
TEST(ListViewTest, ADelegateMayAskForChangesFromItsHooks) {
    struct Eager : RecordingDelegate {
        void rowShown(int index) override {
            RecordingDelegate::rowShown(index);
            list->repaintRows(index, 1);
            // The flag makes the request a single one. Updating a row in view shows it again and
            // so calls this hook again, which without the flag would go on without end.
            if (index == 2 && !grown) {
                grown = true;
                list->updateRows(2, 1);
            }
        }
        void rowHidden(int index) override {
            RecordingDelegate::rowHidden(index);
            list->repaintRows(0, list->count());
            list->updateRows(index, 1);
        }
        ListView* list = nullptr;
        bool grown = false;
    };
    Eager delegate;
    delegate.heightOf = [&delegate](int index) { return index == 2 && delegate.grown ? 100 : 40; };
    ListView list;
    // Set before the list gets the delegate, since the hooks use the pointer as soon as rows are
    // shown.
    delegate.list = &list;
    list.resize(300, 400);
    list.setDelegate(&delegate);
    list.setCount(50);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));

    EXPECT_TRUE(QTest::qWaitFor([&] { return list.rowRect(2).height() == 100; }));
    // Two rows of 40 px and the grown one of 100 px lie above row 3.
    EXPECT_EQ(list.rowRect(3).top(), 180);
    EXPECT_EQ(std::count(delegate.shown.begin(), delegate.shown.end(), 2), 2)
        << "shown, and again once updated";
    delegate.clearLog();
    list.scrollBy(200);
    EXPECT_EQ(asSet(delegate.hidden), range(0, 2));
    QTest::qWait(0);
    // Row 3 starts at 180 and 200 px are scrolled, hence -20; row 13 starts at 580, hence 380. The
    // updates asked for while rows 0 to 2 were being hidden have run by now and must not have
    // moved the view.
    EXPECT_EQ(list.rowRect(3).top(), -20);
    EXPECT_EQ(list.rowRect(13).top(), 380);
    EXPECT_EQ(list.builtRowCount(), 11);
}

// Widget rows and painted rows in turn on one list: each switch makes the rows in view anew.
TEST(ListViewTest, BuilderAndDelegateTakeTurns) {
    ListFixture f(100);
    // A QPointer turns null when its widget is deleted, which is how the test sees the old rows
    // go.
    QPointer<QWidget> label = f.list.rowWidget(0);
    ASSERT_TRUE(label);
    RecordingDelegate delegate;
    delegate.heightOf = [](int) { return 25; };

    f.list.setDelegate(&delegate);
    EXPECT_EQ(f.list.rowWidget(0), nullptr);
    EXPECT_EQ(f.list.rowRect(0).height(), 25) << "measured by the delegate";
    // 400 px hold 16 rows of 25 px, and with the builder back below, 10 rows of 40 px.
    EXPECT_EQ(f.list.builtRowCount(), 16);
    EXPECT_EQ(asSet(delegate.shown), range(0, 15));
    EXPECT_TRUE(QTest::qWaitFor([&] { return label.isNull(); })) << "the widget rows go";

    // Taking the delegate away brings back the builder set earlier, without setting it again.
    f.list.setDelegate(nullptr);
    EXPECT_EQ(asSet(delegate.hidden), range(0, 15));
    ASSERT_NE(f.row(0), nullptr);
    EXPECT_EQ(f.rect(0).height(), 40);
    EXPECT_EQ(f.list.builtRowCount(), 10);

    f.list.setDelegate(&delegate);
    delegate.clearLog();
    f.built = 0;
    // Set while the delegate is still in place: the builder takes over at once, and the delegate
    // is told that its rows are hidden.
    f.list.setBuilder([&f](int index) {
        ++f.built;
        auto* label = new QLabel(f.texts[static_cast<std::size_t>(index)]);
        label->setFixedHeight(40);
        return label;
    });
    EXPECT_EQ(asSet(delegate.hidden), range(0, 15)) << "a builder replaces the delegate";
    EXPECT_EQ(f.built, 10);
    ASSERT_NE(f.row(3), nullptr);
    EXPECT_EQ(f.row(3)->text(), QStringLiteral("row 3"));

    // No builder and no delegate: rows are empty widgets, still laid out.
    ListView bare;
    bare.resize(200, 200);
    bare.setCount(1000);
    // Declared after the list and so destroyed before it, which is why it has to be taken off the
    // list again. The list is never shown, yet its rows are laid out.
    RecordingDelegate other;
    bare.setDelegate(&other);
    bare.setDelegate(nullptr);
    EXPECT_NE(bare.rowWidget(0), nullptr);
}

} // namespace
} // namespace lunvik::ui
