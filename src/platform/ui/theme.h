// The application's look: a Material 3 colour scheme from a seed colour, the type scale, and the
// palette, font and style sheet that carry them into Qt. Widgets of the kit paint from scheme().
#pragma once

#include "platform/ui/color_scheme.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRgb>
#include <QString>

class QApplication;

namespace lunvik::ui {

// The Material type scale, in logical pixels.
enum class TextStyle {
    HeadlineSmall, // 24
    TitleLarge,    // 22
    TitleMedium,   // 16, medium weight
    TitleSmall,    // 14, medium weight
    BodyLarge,     // 16
    BodyMedium,    // 14
    BodySmall,     // 12
    LabelLarge,    // 14, medium weight
    LabelMedium,   // 12, medium weight
    LabelSmall,    // 11, medium weight
};

class Theme {
public:
    static constexpr QRgb kSeed = 0xFF2196F3;

    // Derives the scheme and installs it: the Fusion style (the same look on every desktop), the
    // palette, the application font (14 px, with the colour emoji font as a fallback on Linux so
    // that marks such as ✅ and ❌ render) and the kit's style sheet.
    static void apply(QApplication& app, QRgb seed = kSeed, SchemeVariant variant = SchemeVariant::TonalSpot);

    // The installed scheme; before apply(), the tonal-spot scheme of kSeed.
    [[nodiscard]] static const ColorScheme& scheme();
    [[nodiscard]] static QFont font(TextStyle style);
    [[nodiscard]] static QPalette palette(const ColorScheme& scheme);
    [[nodiscard]] static QString styleSheet(const ColorScheme& scheme);

    // color at the given opacity (0..1), as Material's state layers and disabled contents use.
    [[nodiscard]] static QColor withOpacity(QColor color, double opacity);
};

} // namespace lunvik::ui
