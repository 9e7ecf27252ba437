// The bubble of one message as laid out for a viewer: what is drawn and where, without pixels.
#include "screens/chat/bubble_layout.h"
#include "screens/chat/bubble_painting.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace lunvik::screens {
namespace {

using core::Array;
using core::Map;
using core::Value;

// The uid equals the one message() writes by default, so an unchanged message is this viewer's
// own.
const cloud::SessionUser kMe{QStringLiteral("me"), QStringLiteral("me@example.com"), std::nullopt,
                             std::nullopt};
// The two values differ by 10, so an edge measured from the wrong one would miss the expected
// position.
constexpr BubbleWidths kWidths{1000, 990};

Value strings(std::initializer_list<const char*> items) {
    Array a;
    for (const char* item : items) {
        a.emplace_back(item);
    }
    return Value(std::move(a));
}

// A message with the nine fields as sending writes them; `changes` replace or add fields.
Map message(std::initializer_list<std::pair<std::string, Value>> changes) {
    core::MapBuilder b;
    std::vector<std::pair<std::string, Value>> fields{
        {"text", Value("hello")},    {"imageUrl", Value()},
        {"fileUrl", Value()},        {"fileName", Value()},
        {"uid", Value("me")},        {"user", Value("Me")},
        {"photoURL", Value()},       {"timestamp", Value(core::Timestamp{1'734'350'000, 0})},
        {"seenBy", strings({"me"})},
    };
    for (const auto& [name, value] : changes) {
        // A change to a known field overwrites it in place, so the builder gets each name once; an
        // unknown name goes to the end. If the same name comes twice in the changes, the last
        // value wins.
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
        if (it != fields.end()) {
            it->second = value;
        } else {
            fields.emplace_back(name, value);
        }
    }
    for (auto& [name, value] : fields) {
        b.add(name, value);
    }
    return b.build();
}

// message() can set a field to null but cannot leave it out, and the layout has to cope with both.
// The map is taken by value, so the caller's copy keeps the field.
Map without(Map m, std::string_view name) {
    m.erase(name);
    return m;
}

QColor rgba(QRgb rgb, double opacity) {
    QColor c = QColor::fromRgba(rgb);
    // Replaces whatever alpha the hex value carried. The opacity goes in as a fraction and not as
    // a byte, so the expected colour is not rounded to one of 256 steps before it is compared.
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// A message is the viewer's own when its uid equals the viewer's, and a missing or null uid equals
// having no viewer. Own messages have ticks and no header; those of others have a header and no
// ticks. There are two ticks once seenBy names somebody other than the sender.
TEST(BubbleLayoutTest, SideColourCornersAndTicksFollowWhoSentAndWhoSaw) {
    struct Case {
        const char* name;
        Map message;
        std::optional<cloud::SessionUser> viewer;
        bool mine;
        QString ticks; // empty: none
        QColor tickColor;
    };
    // For seenBy, {me, me} still gives one tick because both entries are the sender, while {me, b}
    // gives two. A missing or null seenBy counts as seen by nobody. With no uid in the message,
    // the default entry "me" is no longer the sender, so that case expects two.
    const std::vector<Case> cases{
        {"mine, seen by the sender alone", message({}), kMe, true, QStringLiteral(" ✓"),
         rgba(0xFFFFFFFF, 0.7)},
        {"mine, the sender twice", message({{"seenBy", strings({"me", "me"})}}), kMe, true,
         QStringLiteral(" ✓"), rgba(0xFFFFFFFF, 0.7)},
        {"mine, seen by another", message({{"seenBy", strings({"me", "b"})}}), kMe, true,
         QStringLiteral(" ✓✓"), QColor(Qt::white)},
        {"mine, seenBy missing", without(message({}), "seenBy"), kMe, true, QStringLiteral(" ✓"),
         rgba(0xFFFFFFFF, 0.7)},
        {"another's, seen by me",
         message({{"uid", Value("b")}, {"seenBy", strings({"b", "me"})}}),
         kMe,
         false,
         {},
         {}},
        // Without a sender, everybody in seenBy is somebody else.
        {"nobody signed in, no uid", without(message({}), "uid"), std::nullopt, true, QStringLiteral(" ✓✓"),
         QColor(Qt::white)},
        {"nobody signed in, null uid, nobody saw it", message({{"uid", Value()}, {"seenBy", Value()}}),
         std::nullopt, true, QStringLiteral(" ✓"), rgba(0xFFFFFFFF, 0.7)},
        {"nobody signed in, a uid", message({}), std::nullopt, false, {}, {}},
        {"signed in, no uid", without(message({}), "uid"), kMe, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BubbleLayout b = layoutBubble(c.message, c.viewer, kWidths);
        EXPECT_EQ(b.mine, c.mine);
        EXPECT_EQ(b.hasHeader, !c.mine);
        EXPECT_EQ(b.hasTicks, !c.ticks.isEmpty());
        if (b.hasTicks) {
            EXPECT_EQ(b.ticks.text, c.ticks);
            EXPECT_EQ(b.ticks.color, c.tickColor);
            EXPECT_EQ(b.ticks.font.pixelSize(), 11);
        }
        if (c.mine) {
            EXPECT_EQ(b.background, QColor::fromRgba(0xFF64B5F6));
            // The zero is the square corner at the bottom right, which the painting test below
            // checks in pixels. The bubble of another sender has its zero in the fourth place
            // instead.
            EXPECT_EQ(b.corners, (BubbleCorners{12, 12, 0, 12}));
            // QRect::right() is the last column inside, so one is added to get the edge: 990 - 10
            // = 980 here. The same + 1 returns in the spacing checks below.
            EXPECT_EQ(b.bubble.right() + 1, kWidths.row - 10) << "at the right edge";
            EXPECT_EQ(b.time.color, rgba(0xFFFFFFFF, 0.7));
        } else {
            EXPECT_EQ(b.background, QColor::fromRgba(0xFFE0E0E0));
            EXPECT_EQ(b.corners, (BubbleCorners{12, 12, 12, 0}));
            EXPECT_EQ(b.bubble.left(), 10) << "at the left edge";
            EXPECT_EQ(b.time.color, rgba(0xFF000000, 0.54));
        }
    }
}

TEST(BubbleLayoutTest, PartsShowOnlyWhenTheirFieldsSaySo) {
    struct Case {
        const char* name;
        Map message;
        bool text, image, file;
        QString fileLabel;
    };
    // Text shows unless it is null or empty, and a number counts as text. A file shows by its
    // fileUrl alone; without a fileName its label falls back to a fixed word. A message with none
    // of the three still gets a bubble.
    const std::vector<Case> cases{
        {"text", message({}), true, false, false, {}},
        {"empty text and an image",
         message({{"text", Value("")}, {"imageUrl", Value("http://h/i.png")}}),
         false,
         true,
         false,
         {}},
        {"null text and an image",
         message({{"text", Value()}, {"imageUrl", Value("http://h/i.png")}}),
         false,
         true,
         false,
         {}},
        {"a file with its name",
         message({{"text", Value()}, {"fileUrl", Value("http://h/f")}, {"fileName", Value("plan.pdf")}}),
         false, false, true, QStringLiteral("plan.pdf")},
        {"a file without a name", message({{"text", Value()}, {"fileUrl", Value("http://h/f")}}), false,
         false, true, QStringLiteral("Dosya")},
        {"an edited image message",
         message({{"text", Value("caption")}, {"imageUrl", Value("http://h/i.png")}}),
         true,
         true,
         false,
         {}},
        {"text that is a number", message({{"text", Value(12)}}), true, false, false, {}},
        {"no content at all", message({{"text", Value()}}), false, false, false, {}},
    };
    // Each case is laid out for the sender and for somebody else, since the parts shown must not
    // depend on the side; only the header and the ticks do.
    for (const bool mine : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mine ? " (mine)" : " (another's)"));
            const std::optional<cloud::SessionUser> viewer =
                mine ? std::optional(kMe)
                     : std::optional(
                           cloud::SessionUser{QStringLiteral("b"), std::nullopt, std::nullopt, std::nullopt});
            const BubbleLayout b = layoutBubble(c.message, viewer, kWidths);
            EXPECT_EQ(b.hasHeader, !mine);
            EXPECT_EQ(b.hasText, c.text);
            EXPECT_EQ(b.hasImage, c.image);
            EXPECT_EQ(b.hasFile, c.file);
            EXPECT_EQ(b.hasTicks, mine);
            if (b.hasText) {
                EXPECT_EQ(b.text.font.pixelSize(), 16);
                EXPECT_FALSE(b.text.text.isEmpty());
            }
            if (b.hasImage) {
                EXPECT_EQ(b.imageUrl, QStringLiteral("http://h/i.png"));
                EXPECT_EQ(b.imageRadius, 8);
            }
            if (b.hasFile) {
                EXPECT_EQ(b.fileLabel.text, c.fileLabel);
                EXPECT_TRUE(b.fileLabel.font.underline());
                EXPECT_EQ(b.fileIconSize, 18);
                // The columns between the icon and the label: left minus right minus one, because
                // right() is itself part of the icon.
                EXPECT_EQ(b.fileLabel.rect.left() - b.fileIcon.right() - 1, 6);
                EXPECT_LT(b.fileRow.width(), b.bubble.width()) << "only as wide as its content";
            }
        }
    }
}

TEST(BubbleLayoutTest, TheHeaderNamesTheSenderWithTheirAvatarOrThePersonIcon) {
    // Any viewer other than "me" makes the default message somebody else's, which is what brings
    // the header in.
    const cloud::SessionUser viewer{QStringLiteral("b"), std::nullopt, std::nullopt, std::nullopt};
    const BubbleLayout withPhoto =
        layoutBubble(message({{"photoURL", Value("http://h/a.png")}}), viewer, kWidths);
    EXPECT_EQ(withPhoto.avatarUrl, QStringLiteral("http://h/a.png"));
    EXPECT_EQ(withPhoto.avatar.size(), QSize(24, 24));
    EXPECT_EQ(withPhoto.name.text, QStringLiteral("Me"));
    EXPECT_EQ(withPhoto.name.font.pixelSize(), 12);
    EXPECT_EQ(withPhoto.name.color, rgba(0xFF000000, 0.54));
    EXPECT_EQ(withPhoto.name.rect.left() - withPhoto.avatar.right() - 1, 6);

    // A null photoURL and a missing one must both leave the URL empty, which stands for the icon.
    for (const Map& m : {message({}), without(message({}), "photoURL")}) {
        const BubbleLayout b = layoutBubble(m, viewer, kWidths);
        EXPECT_TRUE(b.avatarUrl.isEmpty()) << "the person icon";
        EXPECT_EQ(b.avatarIconSize, 16);
    }
    const BubbleLayout noName = layoutBubble(message({{"user", Value()}}), viewer, kWidths);
    EXPECT_TRUE(noName.name.text.isEmpty());
}

TEST(BubbleLayoutTest, SpacingAroundAndInsideTheBubble) {
    const cloud::SessionUser other{QStringLiteral("b"), std::nullopt, std::nullopt, std::nullopt};
    for (const auto& viewer : {std::optional(kMe), std::optional(other)}) {
        const BubbleLayout b = layoutBubble(message({}), viewer, kWidths);
        SCOPED_TRACE(b.mine ? "mine" : "another's");
        EXPECT_EQ(b.bubble.top(), 6);
        // Six pixels above the bubble and six below it make up the 12.
        EXPECT_EQ(b.height, b.bubble.height() + 12);
        // The content starts 10 below the bubble's top. Text then keeps 2 pixels above itself,
        // counted from here in an own message and from the avatar's lower edge in one that has a
        // header.
        const int contentTop = b.bubble.top() + 10;
        if (b.mine) {
            EXPECT_EQ(b.text.rect.top(), contentTop + 2);
        } else {
            EXPECT_EQ(b.avatar.top(), contentTop);
            EXPECT_EQ(b.text.rect.top(), b.avatar.bottom() + 1 + 2);
        }
        EXPECT_GE(b.text.rect.left(), b.bubble.left() + 12);
        EXPECT_EQ(b.time.rect.top(), b.text.rect.bottom() + 1 + 4);
        // Eight pixels stay free under the time row. Both sides add one to turn the last row into
        // an edge.
        EXPECT_EQ(b.time.rect.bottom() + 1 + 8, b.bubble.bottom() + 1);
        // The ticks follow the time, so whichever comes last has to end 12 pixels before the
        // bubble's right edge.
        const QRect footerEnd = b.hasTicks ? b.ticks.rect : b.time.rect;
        EXPECT_EQ(footerEnd.right() + 1 + 12, b.bubble.right() + 1) << "the time row sits at the end";
        EXPECT_EQ(b.time.font.pixelSize(), 11);
    }

    // An image: 6 above, corners of 8, never wider than the content.
    const BubbleLayout image =
        layoutBubble(message({{"text", Value()}, {"imageUrl", Value("http://h/i.png")}}), kMe, kWidths,
                     ImageState{ImageState::Kind::Loaded, QSize(4000, 1000)});
    // The 10 of padding and the image's own 6 above it; there is no text or header in between.
    EXPECT_EQ(image.image.top(), image.bubble.top() + 10 + 6);
    EXPECT_LE(image.image.width(), image.bubble.width() - 24);
    // The 4000 by 1000 source is four times as wide as high, so a drawn width of 700, say, needs a
    // height of 175. Integer division rounds down, and the height is expected to do the same.
    EXPECT_EQ(image.image.width() * 1000 / 4000, image.image.height()) << "keeps its shape";
}

TEST(BubbleLayoutTest, TheBubbleIsAtMostMostOfTheWindowWide) {
    const QString longText = QString(QStringLiteral("kelime ")).repeated(200);
    const QString oneLongWord = QString(QStringLiteral("x")).repeated(2000);
    for (const int window : {420, 1000, 1920}) {
        // The second text has no spaces, so it fits only if lines may also break inside a word.
        for (const QString& text : {longText, oneLongWord}) {
            const BubbleLayout b = layoutBubble(message({{"text", Value(text.toStdString())}}), kMe,
                                                BubbleWidths{window, window});
            // The cast cuts off the fraction: a window of 1000 allows 780, and one of 420 allows
            // 327, from 327.6. The next check lets wrapping leave at most 30 pixels of that
            // unused.
            EXPECT_LE(b.bubble.width(), static_cast<int>(0.78 * window)) << window;
            EXPECT_GE(b.bubble.width(), static_cast<int>(0.78 * window) - 30) << "a long text fills it";
            EXPECT_GT(b.text.rect.height(), 3 * QFontMetrics(b.text.font).height()) << "wrapped";
            EXPECT_LE(b.text.rect.right(), b.bubble.right() - 12);
        }
    }
    // A short message is only as wide as it needs.
    const BubbleLayout shortOne = layoutBubble(message({{"text", Value("ok")}}), kMe, kWidths);
    EXPECT_LT(shortOne.bubble.width(), 200);
}

TEST(BubbleLayoutTest, TimesShowAsLocalHoursAndMinutes) {
    // Built in the system's time zone, so the expected text holds wherever the test runs. The 59
    // seconds and the nearly full second of nanoseconds show that the minute is cut off and not
    // rounded up to 09:06.
    const QDateTime morning(QDate(2026, 3, 1), QTime(9, 5, 59), QTimeZone::systemTimeZone());
    const auto seconds = morning.toSecsSinceEpoch();
    const Value at(core::Timestamp{seconds, 999'999'999});
    EXPECT_EQ(formatTimestamp(&at), QStringLiteral("09:05"));
    const QDateTime evening(QDate(2026, 3, 1), QTime(23, 0), QTimeZone::systemTimeZone());
    const Value late(core::Timestamp{evening.toSecsSinceEpoch(), 0});
    EXPECT_EQ(formatTimestamp(&late), QStringLiteral("23:00"));
    const Value null;
    const Value pending(core::PendingTimestamp{});
    // No field at all, a null value and a time still pending all give an empty text instead of a
    // made-up hour.
    for (const Value* empty : {static_cast<const Value*>(nullptr), &null, &pending}) {
        EXPECT_EQ(formatTimestamp(empty), QString());
    }
    const BubbleLayout b =
        layoutBubble(message({{"timestamp", Value(core::PendingTimestamp{})}}), kMe, kWidths);
    EXPECT_TRUE(b.time.text.isEmpty());
    EXPECT_EQ(b.ticks.text, QStringLiteral(" ✓")) << "the tick still shows";
}

TEST(BubbleLayoutTest, PaintsItsBackgroundWhereTheLayoutSays) {
    const BubbleLayout b = layoutBubble(message({}), kMe, BubbleWidths{400, 400});
    // The height comes from the layout, so the bubble fits exactly. Starting from transparent
    // means that alpha 0 later proves nothing was painted there.
    QImage image(400, b.height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter p(&image);
        paintBubble(p, b, QPoint(0, 0));
    }
    // Three pixels below the top is still within the 10 pixels of padding, so no character can
    // cover the background there.
    EXPECT_EQ(image.pixelColor(b.bubble.center().x(), b.bubble.top() + 3), QColor::fromRgba(0xFF64B5F6));
    EXPECT_EQ(image.pixelColor(b.bubble.right() - 1, b.bubble.bottom() - 1), QColor::fromRgba(0xFF64B5F6))
        << "the square corner";
    EXPECT_EQ(image.pixelColor(b.bubble.left(), b.bubble.bottom()).alpha(), 0) << "the round corner";
    EXPECT_EQ(image.pixelColor(b.bubble.left() - 2, b.bubble.center().y()).alpha(), 0);
}

TEST(BubbleLayoutTest, DaysAndFullTimesAreTurkishWhateverTheLocale) {
    const QLocale before;
    // With English as the default, a label that took its month or weekday names from the default
    // locale would fail here. The default is shared by the whole process, so it is put back at the
    // end; the EXPECT checks in between do not leave the test early.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QDate today(2026, 12, 17);
    struct Case {
        QDate day;
        QString label;
    };
    // Only the same day and the day before have names of their own. Any other date is written out,
    // including tomorrow, which is neither of the two.
    const std::vector<Case> cases{
        {today, QStringLiteral("Bugün")},
        {QDate(2026, 12, 16), QStringLiteral("Dün")},
        {QDate(2026, 12, 12), QStringLiteral("12 Aralık 2026")},
        {QDate(2026, 12, 18), QStringLiteral("18 Aralık 2026")}, // a clock behind the server's
        {QDate(2026, 1, 1), QStringLiteral("1 Ocak 2026")},
        {QDate(2025, 2, 28), QStringLiteral("28 Şubat 2025")},
        {QDate(2025, 8, 5), QStringLiteral("5 Ağustos 2025")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dayLabel(c.day, today), c.label) << c.day.toString(Qt::ISODate).toStdString();
    }
    EXPECT_EQ(dayLabel(QDate(2027, 1, 1), QDate(2027, 1, 2)), QStringLiteral("Dün")) << "across a year";

    const QDateTime at(QDate(2026, 12, 12), QTime(9, 5, 7), QTimeZone::systemTimeZone());
    const Value t(core::Timestamp{at.toSecsSinceEpoch(), 500'000'000});
    // The full form keeps the seconds, and the half second on top is dropped.
    EXPECT_EQ(formatFullTimestamp(&t), QStringLiteral("12 Aralık 2026 Cumartesi, 09:05:07"));
    EXPECT_EQ(formatTimestamp(&t), QStringLiteral("09:05")) << "the bubble keeps HH:MM";
    const Value null;
    EXPECT_EQ(formatFullTimestamp(&null), QString());
    QLocale::setDefault(before);
}

TEST(BubbleLayoutTest, ASeparatorStartsEachDayAboveItsFirstMessage) {
    const QDate today = QDate::currentDate();
    // Makes a message sent at the given local hour, so the day it falls on does not depend on the
    // machine's time zone.
    auto on = [](QDate day, int hour) {
        const QDateTime local(day, QTime(hour, 0), QTimeZone::systemTimeZone());
        return message({{"timestamp", Value(core::Timestamp{local.toSecsSinceEpoch(), 0})}});
    };
    const Map morning = on(today, 8);
    const Map evening = on(today.addDays(-1), 21);
    const Map pending = message({{"timestamp", Value(core::PendingTimestamp{})}});
    // The second argument is the message above this one. With none, the message always starts a
    // day and gets a label.
    EXPECT_EQ(daySeparator(morning, nullptr, today), QStringLiteral("Bugün")) << "the oldest loaded";
    EXPECT_EQ(daySeparator(morning, &evening, today), QStringLiteral("Bugün"));
    EXPECT_EQ(daySeparator(evening, nullptr, today), QStringLiteral("Dün"));
    EXPECT_EQ(daySeparator(on(today, 9), &morning, today), QString());
    // A pending time counts as today. After this morning's message it needs no separator, but
    // after yesterday evening's, in the next check, it starts a new day.
    EXPECT_EQ(daySeparator(pending, &morning, today), QString()) << "not yet timed: today";
    EXPECT_EQ(daySeparator(pending, &evening, today), QStringLiteral("Bugün"));

    const BubbleLayout plain = layoutBubble(morning, kMe, kWidths);
    const BubbleLayout first = layoutBubble(morning, kMe, kWidths, {}, QStringLiteral("Bugün"));
    EXPECT_FALSE(plain.hasSeparator);
    ASSERT_TRUE(first.hasSeparator);
    EXPECT_EQ(first.separator.text, QStringLiteral("Bugün"));
    EXPECT_EQ(first.separator.font.pixelSize(), 12);
    // Centred in the whole row, not over the bubble, which sits to one side. One pixel is allowed
    // for halving.
    EXPECT_LE(std::abs(first.separatorPill.center().x() - kWidths.row / 2), 1) << "centred in the row";
    EXPECT_TRUE(first.separatorPill.contains(first.separator.rect));
    // The separator moves everything below it down by one amount. The height and the time must
    // follow by the same shift, while the bubble's size stays.
    const int shift = first.bubble.top() - plain.bubble.top();
    EXPECT_GT(shift, first.separatorPill.height());
    EXPECT_EQ(first.height, plain.height + shift);
    EXPECT_EQ(first.bubble.size(), plain.bubble.size()) << "the bubble itself is the same";
    EXPECT_EQ(first.time.rect, plain.time.rect.translated(0, shift));
    EXPECT_EQ(first.background, plain.background);
}

// A long text lays out its start only, ended by "…", with "Devamını göster" under it; links are
// looked for in that part alone.
TEST(BubbleLayoutTest, ALongTextShowsItsStartAndAControlForTheRest) {
    QString links;
    for (int i = 0; i < 78000; ++i) {
        links += QStringLiteral("https://a.example/%1 ").arg(i);
    }
    QString lines;
    for (int i = 0; i < 200; ++i) {
        lines += QStringLiteral("satır %1\n").arg(i);
    }
    struct Case {
        const char* name;
        QString text;
        bool more;
    };
    const std::vector<Case> cases{
        {"a megabyte of one word", QString(1'000'000, QLatin1Char('x')), true},
        {"78,000 links", links, true},
        {"200 short lines", lines, true},
        {"a short text", QStringLiteral("kısa bir mesaj"), false},
        {"just at the bound", QString(BubbleLayout::kShownChars, QLatin1Char('y')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BubbleLayout b = layoutBubble(message({{"text", Value(c.text.toStdString())}}), kMe, kWidths);
        EXPECT_EQ(b.hasMore, c.more);
        ASSERT_TRUE(b.hasText);
        EXPECT_LE(b.text.text.size(), BubbleLayout::kShownChars + 1);
        EXPECT_LE(b.text.text.count(QLatin1Char('\n')), BubbleLayout::kShownLines);
        EXPECT_LE(b.links.size(), static_cast<std::size_t>(BubbleLayout::kShownChars / 10));
        if (c.more) {
            EXPECT_TRUE(b.text.text.endsWith(QChar(0x2026)));
            EXPECT_EQ(b.more.text, QStringLiteral("Devamını göster"));
            EXPECT_TRUE(b.bubble.contains(b.more.rect)) << "inside the bubble";
            EXPECT_GE(b.more.rect.top(), b.text.rect.bottom()) << "under the text";
            EXPECT_LT(b.more.rect.bottom(), b.time.rect.top()) << "above the time";
        } else {
            EXPECT_EQ(b.text.text, c.text);
            EXPECT_TRUE(b.more.rect.isNull());
        }
    }
}

// Addresses written without a scheme, as people write them, are links too and open over https.
TEST(BubbleLayoutTest, WwwAddressesAreLinksThatOpenOverHttps) {
    struct Case {
        QString text;
        std::vector<TextLink> links;
    };
    const std::vector<Case> cases{
        {QStringLiteral("bak www.example.com/plan."),
         {{4, 20, QStringLiteral("https://www.example.com/plan")}}},
        {QStringLiteral("(WWW.Example.com) ve https://a.example"),
         {{1, 15, QStringLiteral("https://WWW.Example.com")}, {21, 17, QStringLiteral("https://a.example")}}},
        {QStringLiteral("www. boşluk, www.tek ve awww.example.com"), {}},
        {QStringLiteral("https://www.example.com"), {{0, 23, QStringLiteral("https://www.example.com")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(findLinks(c.text), c.links);
    }
    const QString text = QStringLiteral("Adres: www.example.com");
    const BubbleLayout b = layoutBubble(message({{"text", Value(text.toStdString())}}), kMe, kWidths);
    ASSERT_EQ(b.links.size(), 1u);
    EXPECT_EQ(b.links[0].link.url, QStringLiteral("https://www.example.com"));
    EXPECT_FALSE(b.links[0].rects.empty());
}

TEST(BubbleLayoutTest, WebLinksInTextAreFoundAndDrawnWhereTheirCharactersAre) {
    struct Case {
        QString text;
        std::vector<QString> urls;
    };
    const std::vector<Case> cases{
        {QStringLiteral("link yok"), {}},
        {QStringLiteral("https://example.com"), {QStringLiteral("https://example.com")}},
        {QStringLiteral("bak: http://a.example/yol?x=1&y=2."),
         {QStringLiteral("http://a.example/yol?x=1&y=2")}},
        {QStringLiteral("(https://example.com/a_(b)) ve HTTPS://Example.com/Z, bitti"),
         {QStringLiteral("https://example.com/a_(b)"), QStringLiteral("HTTPS://Example.com/Z")}},
        {QStringLiteral("ftp://example.com mailto:a@b.c https:// httpsx://a.b"), {}},
        {QStringLiteral("iki\nsatır https://example.com/ş?"), {QStringLiteral("https://example.com/ş")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::vector<TextLink> links = findLinks(c.text);
        std::vector<QString> urls;
        for (const TextLink& l : links) {
            urls.push_back(l.url);
            // Start and length count in the original string, so cutting them out must give exactly
            // the link.
            EXPECT_EQ(c.text.mid(l.start, l.length), l.url);
        }
        EXPECT_EQ(urls, c.urls);
    }

    // In a bubble: underlined rects inside the text, one per line the link takes; a point on the
    // text gives the character there.
    const QString text = QStringLiteral("Plan burada: https://example.com/plan tamam mı?");
    const BubbleLayout b = layoutBubble(message({{"text", Value(text.toStdString())}}), kMe, kWidths);
    ASSERT_EQ(b.links.size(), 1u);
    // "Plan burada: " is 13 characters long, so the link starts at index 13.
    EXPECT_EQ(b.links[0].link.start, 13);
    ASSERT_EQ(b.links[0].rects.size(), 1u);
    const QRect r = b.links[0].rects[0];
    EXPECT_TRUE(b.text.rect.adjusted(-1, -1, 1, 1).contains(r));
    // Compares addresses: linkAt returns a pointer into this layout's own links, which must not be
    // used after the layout is gone. Off a link it returns nullptr.
    EXPECT_EQ(b.linkAt(r.center()), &b.links[0]);
    EXPECT_EQ(b.linkAt(b.text.rect.topLeft() + QPoint(2, 2)), nullptr);
    EXPECT_EQ(b.textPositionAt(b.text.rect.topLeft() + QPoint(0, 2)), 0);
    // The left edge of the link's rect maps back to the same index 13 that the link starts at. A
    // point outside the text gives -1 and not the nearest character.
    EXPECT_EQ(b.textPositionAt(QPoint(r.left(), r.center().y())), 13);
    EXPECT_EQ(b.textPositionAt(b.bubble.topLeft()), -1) << "above the text";
    const BubbleLayout none = layoutBubble(message({{"text", Value("https olmadan")}}), kMe, kWidths);
    EXPECT_TRUE(none.links.empty());

    // A long link wraps: its rects follow its lines.
    const BubbleLayout narrow =
        layoutBubble(message({{"text", Value("https://example.com/" + std::string(120, 'x'))}}), kMe,
                     BubbleWidths{300, 300});
    // The link has 20 + 120 = 140 characters, and a window of 300 allows a bubble of at most 234
    // pixels, so it has to wrap. It stays one link, and as it is the whole text, it has one rect
    // on each line.
    ASSERT_EQ(narrow.links.size(), 1u);
    EXPECT_EQ(static_cast<int>(narrow.links[0].rects.size()), narrow.textLayout->lineCount());
    EXPECT_GT(narrow.links[0].rects.size(), 1u);
}

TEST(BubbleLayoutTest, SelectedTextIsPaintedBehindTheCharacters) {
    const BubbleLayout b =
        layoutBubble(message({{"text", Value("seçilen metin")}}), kMe, BubbleWidths{400, 400});
    auto paint = [&](TextSelection selection) {
        QImage image(400, b.height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        paintBubble(p, b, QPoint(0, 0), {}, selection);
        return image;
    };
    const QImage plain = paint({});
    // Characters 0 to 6 are the first word, "seçilen"; the second word stays outside the
    // selection.
    const QImage selected = paint({0, 7});
    const QPoint inFirstWord = b.text.rect.topLeft() + QPoint(2, 2);
    const QPoint inSecondWord = b.text.rect.topRight() + QPoint(-2, 2);
    // The same spot is compared in two paintings of one layout, so the selection is the only thing
    // that can change it: it must differ in the first word and be equal in the second.
    EXPECT_NE(plain.pixelColor(inFirstWord), selected.pixelColor(inFirstWord));
    EXPECT_EQ(plain.pixelColor(inSecondWord), selected.pixelColor(inSecondWord));
}

} // namespace
} // namespace lunvik::screens
