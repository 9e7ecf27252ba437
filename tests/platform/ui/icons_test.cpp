/*
 * Checks the icon lookup against the embedded font, from name to codepoint to drawn pixmap. The
 * names the screens need must resolve, and those the lookup itself lists must have a visible
 * glyph. Their codepoints are compared with the font's published list where that is installed. An
 * unknown name must give zero and a null icon, with a warning caught by the message capture.
 */
#include "message_capture.h"
#include "platform/ui/icons.h"

#include <QFile>
#include <QImage>
#include <QPainterPath>
#include <QRawFont>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace lunvik::ui {
namespace {

// What the screens draw.
const char* const kRequired[] = {"logout",
                                 "chat_bubble_outline",
                                 "group_outlined",
                                 "people_outline",
                                 "arrow_forward_ios",
                                 "arrow_back",
                                 "image",
                                 "attach_file",
                                 "send",
                                 "search",
                                 "person",
                                 "insert_drive_file",
                                 "edit",
                                 "delete"};

TEST(IconsTest, EveryIconHasAGlyphInTheEmbeddedFont) {
    const QByteArray data = iconFontData();
    ASSERT_FALSE(data.isEmpty()) << "the font resource is missing";
    // Loaded straight from the bytes, so no system font can step in for a glyph the embedded one
    // lacks.
    const QRawFont font(data, 24);
    ASSERT_TRUE(font.isValid());
    for (const char* name : kRequired) {
        EXPECT_NE(iconCodepoint(QString::fromLatin1(name)), 0u) << name;
    }
    for (const QString& name : iconNames()) {
        const char32_t codepoint = iconCodepoint(name);
        EXPECT_TRUE(font.supportsCharacter(static_cast<uint>(codepoint))) << name.toStdString();
        const QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUcs4(&codepoint, 1));
        ASSERT_EQ(glyphs.size(), 1);
        // A font can map a character to a blank glyph, which the check above would let through; an
        // empty outline gives it away.
        EXPECT_FALSE(font.pathForGlyph(glyphs[0]).isEmpty()) << name.toStdString();
    }
}

TEST(IconsTest, CodepointsAgreeWithTheFontsOwnList) {
    QFile list(QStringLiteral(LUNVIK_ICON_CODEPOINTS));
    if (!list.open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "no codepoint list installed at " LUNVIK_ICON_CODEPOINTS;
    }
    QHash<QString, char32_t> published;
    // Matches a quoted name, a colon and four or five hex digits: "abc": e0b7 is stored as abc
    // with 0xe0b7, that is 57527.
    const QRegularExpression entry(QStringLiteral("\"([a-z0-9_]+)\":\\s*([0-9a-f]{4,5})"));
    for (auto it = entry.globalMatch(QString::fromUtf8(list.readAll())); it.hasNext();) {
        const auto m = it.next();
        published.insert(m.captured(1), static_cast<char32_t>(m.captured(2).toUInt(nullptr, 16)));
    }
    // Guards against a list in another format, where the pattern would match next to nothing.
    ASSERT_GT(published.size(), 1000);
    for (const QString& name : iconNames()) {
        // The font has no outlined "group"; the people outline stands in for it.
        const QString key = name == QLatin1String("group_outlined") ? QStringLiteral("people_outline") : name;
        ASSERT_TRUE(published.contains(key)) << key.toStdString();
        EXPECT_EQ(iconCodepoint(name), published.value(key)) << name.toStdString();
    }
}

TEST(IconsTest, PixmapIsTheGlyphInTheGivenColour) {
    const QImage image = iconPixmap(QStringLiteral("send"), 24, QColor(Qt::red)).toImage();
    ASSERT_EQ(image.size(), QSize(24, 24));
    int red = 0;
    int clear = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 0) {
                ++clear;
            } else if (c.alpha() == 255) {
                // Only fully opaque pixels are compared. Those on the smoothed edges are partly
                // transparent, and their colour may be rounded; they count neither as red nor as
                // clear among the 576.
                EXPECT_EQ(c.rgb(), QColor(Qt::red).rgb());
                ++red;
            }
        }
    }
    EXPECT_GT(red, 40);
    EXPECT_GT(clear, 100);
    EXPECT_FALSE(icon(QStringLiteral("person"), 16).isNull());
}

TEST(IconsTest, UnknownNameGivesNothingAndAWarning) {
    // The warning comes once per name; a fresh name per run keeps repeated runs honest.
    static int run = 0;
    const QString name = QStringLiteral("no_such_icon_%1").arg(++run);
    // Must be in place before the first lookup, as the second one for the same name no longer
    // warns.
    test::MessageCapture capture;
    EXPECT_EQ(iconCodepoint(name), 0u);
    EXPECT_TRUE(icon(name).isNull());
    EXPECT_TRUE(capture.contains(QtWarningMsg, name));
}

} // namespace
} // namespace lunvik::ui
