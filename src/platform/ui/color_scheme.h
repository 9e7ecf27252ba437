// The colour roles of a Material 3 light scheme, derived from one seed colour.
#pragma once

#include "platform/ui/tonal_palette.h"

#include <QColor>
#include <QRgb>

namespace lunvik::ui {

enum class SchemeVariant {
    // Today's standard generator: primary at chroma 36, secondary 16, tertiary hue + 60 at 24,
    // neutrals at 6 and 8; surface is neutral tone 98 (for the blue seed #F8F9FF).
    TonalSpot,
    // The first Material 3 generator: primary keeps the seed's chroma (at least 48), neutrals at 4
    // and 8; surface is neutral tone 99 (for the blue seed #FDFCFF, primary #0061A4).
    Classic,
};

struct ColorScheme {
    [[nodiscard]] static ColorScheme light(QRgb seed, SchemeVariant variant = SchemeVariant::TonalSpot);

    TonalPalette primaryPalette;
    TonalPalette secondaryPalette;
    TonalPalette tertiaryPalette;
    TonalPalette neutralPalette;
    TonalPalette neutralVariantPalette;
    TonalPalette errorPalette;

    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor surfaceDim, surfaceBright;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, inverseOnSurface, inversePrimary;
    QColor shadow, scrim;
};

} // namespace lunvik::ui
