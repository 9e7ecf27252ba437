/*
 * Tests the colour model, the schemes made from a seed colour, and their installation into the
 * application. The scheme tests compare named roles with fixed values, the HCT tests check that
 * conversions keep hue and tone, and the last test applies the theme and reads palette and fonts
 * back from Qt. Results are rounded to 8 bits per channel, so comparisons allow small tolerances.
 */
#include "platform/ui/color_space.h"
#include "platform/ui/hct.h"
#include "platform/ui/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <cmath>
#include <gtest/gtest.h>

namespace lunvik::ui {
namespace {

// Pairs a name for failure messages with a pointer to member, so one loop can read any role from a
// scheme.
struct RoleCase {
    const char* role;
    QColor ColorScheme::*member;
    QRgb expected;
};

// Compares red, green and blue one by one, each within the tolerance; alpha is not compared. With
// the default of 2, an expected 0x61 accepts 0x5F to 0x63.
void expectClose(const QColor& actual, QRgb expected, const char* role, int tolerance = 2) {
    SCOPED_TRACE(role);
    EXPECT_LE(std::abs(actual.red() - qRed(expected)), tolerance) << actual.name().toStdString();
    EXPECT_LE(std::abs(actual.green() - qGreen(expected)), tolerance) << actual.name().toStdString();
    EXPECT_LE(std::abs(actual.blue() - qBlue(expected)), tolerance) << actual.name().toStdString();
}

// The published roles of the first Material 3 generator for the blue seed: they pin the colour
// model itself (CAM16, L*, the gamut search).
TEST(ThemeTest, ClassicSchemeOfTheBlueSeedMatchesThePublishedRoles) {
    const ColorScheme s = ColorScheme::light(Theme::kSeed, SchemeVariant::Classic);
    const RoleCase cases[] = {
        {"primary", &ColorScheme::primary, 0xFF0061A4},
        {"onPrimary", &ColorScheme::onPrimary, 0xFFFFFFFF},
        {"primaryContainer", &ColorScheme::primaryContainer, 0xFFD1E4FF},
        {"onPrimaryContainer", &ColorScheme::onPrimaryContainer, 0xFF001D36},
        {"secondary", &ColorScheme::secondary, 0xFF535F70},
        {"tertiary", &ColorScheme::tertiary, 0xFF6B5778},
        {"error", &ColorScheme::error, 0xFFBA1A1A},
        {"errorContainer", &ColorScheme::errorContainer, 0xFFFFDAD6},
        {"surface", &ColorScheme::surface, 0xFFFDFCFF},
        {"outline", &ColorScheme::outline, 0xFF73777F},
    };
    for (const RoleCase& c : cases) {
        // Applies the stored member pointer to the scheme, which reads the role named in the same
        // row.
        expectClose(s.*(c.member), c.expected, c.role);
    }
}

// Today's tonal-spot generator, the one the application uses: primary at chroma 36, neutrals at 6,
// surface at tone 98.
TEST(ThemeTest, TonalSpotSchemeOfTheBlueSeed) {
    // Leaves the variant out, so this also fixes which generator is the default.
    const ColorScheme s = ColorScheme::light(Theme::kSeed);
    const RoleCase cases[] = {
        {"primary", &ColorScheme::primary, 0xFF36618E},
        {"onPrimary", &ColorScheme::onPrimary, 0xFFFFFFFF},
        {"primaryContainer", &ColorScheme::primaryContainer, 0xFFD1E4FF},
        {"onPrimaryContainer", &ColorScheme::onPrimaryContainer, 0xFF001D36},
        {"secondary", &ColorScheme::secondary, 0xFF535F70},
        {"tertiary", &ColorScheme::tertiary, 0xFF6B5778},
        {"error", &ColorScheme::error, 0xFFBA1A1A},
        {"surface", &ColorScheme::surface, 0xFFF8F9FF},
    };
    for (const RoleCase& c : cases) {
        expectClose(s.*(c.member), c.expected, c.role);
    }
    // Tones order the surfaces from lightest to darkest.
    const QColor surfaces[] = {s.surfaceContainerLowest, s.surfaceContainerLow, s.surfaceContainer,
                               s.surfaceContainerHigh, s.surfaceContainerHighest};
    // Compares neighbours by L* and demands a strict drop, so two surfaces of equal lightness fail
    // as well.
    for (size_t i = 1; i < std::size(surfaces); ++i) {
        EXPECT_GT(lstarFromArgb(surfaces[i - 1].rgb()), lstarFromArgb(surfaces[i].rgb())) << i;
    }
}

TEST(HctTest, SrgbColoursSurviveTheRoundTrip) {
    const QRgb colours[] = {0xFF2196F3, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF808080,
                            0xFF123456, 0xFFFEDCBA, 0xFF000000, 0xFFFFFFFF, 0xFF64B5F6, 0xFFE0E0E0};
    for (const QRgb c : colours) {
        const Hct hct = Hct::fromArgb(c);
        // Solving for a colour's own hue, chroma and tone must give that colour back within one
        // step per channel. The list includes black, white and greys, where hue carries no
        // information.
        expectClose(QColor::fromRgb(Hct::solve(hct.hue(), hct.chroma(), hct.tone())), c,
                    QColor::fromRgb(c).name().toUtf8().constData(), 1);
    }
}

// Each request asks for more chroma than sRGB can show at that hue and tone. The solver has to
// give up chroma alone, so the result is converted back and compared with the request.
TEST(HctTest, ChromaOutsideTheGamutIsLoweredKeepingHueAndTone) {
    struct Request {
        double hue, chroma, tone;
    };
    const Request requests[] = {{253.7, 200, 50}, {25, 150, 80}, {120, 120, 30}, {300, 90, 95}, {0, 300, 10}};
    for (const Request& r : requests) {
        SCOPED_TRACE(testing::Message() << r.hue << "/" << r.chroma << "/" << r.tone);
        const Hct got = Hct::fromArgb(Hct::solve(r.hue, r.chroma, r.tone));
        EXPECT_NEAR(got.tone(), r.tone, 0.6);
        EXPECT_LT(got.chroma(), r.chroma);
        // Hue is meaningless for near-greys; otherwise it holds to rounding.
        if (got.chroma() > 5) {
            // Takes the difference the short way round the circle. For the requested hue 0, a
            // result of 359.5 gives -0.5 and not 359.5.
            const double dh = std::remainder(got.hue() - r.hue, 360.0);
            EXPECT_LT(std::abs(dh), 2.0);
        }
    }
}

TEST(HctTest, PaletteTonesHaveTheirLightness) {
    const TonalPalette palette(253.7, 36);
    // Checks 21 tones from 0 to 100, both ends included; a tone is meant to equal the L* of its
    // colour.
    for (int tone = 0; tone <= 100; tone += 5) {
        EXPECT_NEAR(lstarFromArgb(palette.tone(tone).rgb()), tone, 0.6) << tone;
    }
    // With zero chroma the hue of 100 must not matter, so the three channels have to be exactly
    // equal.
    const QColor grey = TonalPalette(100, 0).tone(50);
    EXPECT_EQ(grey.red(), grey.green());
    EXPECT_EQ(grey.green(), grey.blue());
}

// Theme::apply() changes the application's own palette and font, and nothing here puts them back,
// so tests that run later in the same process see the theme.
TEST(ThemeTest, ApplyInstallsPaletteFontAndEmojiFallback) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // The cast gives null if the test program created only a core application, which has no
    // palette or font to set.
    ASSERT_NE(app, nullptr);
    Theme::apply(*app);
    const ColorScheme& s = Theme::scheme();
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), s.surface);
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), s.primary);
    EXPECT_EQ(QApplication::palette().color(QPalette::ToolTipBase), s.inverseSurface);
    EXPECT_EQ(QApplication::font().pixelSize(), 14);
    EXPECT_EQ(Theme::font(TextStyle::TitleLarge).pixelSize(), 22);
#ifdef Q_OS_LINUX
    EXPECT_TRUE(QApplication::font().families().contains(QStringLiteral("Noto Color Emoji")));
    const QFontMetrics emoji{QFont(QStringLiteral("Noto Color Emoji"))};
    // Asks by code point in UCS-4 form, the call that also covers characters beyond 16 bits.
    EXPECT_TRUE(emoji.inFontUcs4(0x2705)); // ✅
    EXPECT_TRUE(emoji.inFontUcs4(0x274C)); // ❌
#endif
    // Turkish letters come from the text font.
    const QFontMetrics text(QApplication::font());
    // Iterating over a string literal also visits its terminating zero, which the check below
    // skips.
    for (const char16_t c : u"ŞşĞğİıÇçÖöÜü") {
        if (c != 0) {
            EXPECT_TRUE(text.inFont(QChar(c))) << int(c);
        }
    }
}

} // namespace
} // namespace lunvik::ui
