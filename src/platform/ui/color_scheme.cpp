/*
 * Builds a light colour scheme from one seed colour. The seed gives the hue, and in the classic
 * variant also the primary chroma; its own lightness is not used, so the exact seed need not
 * appear in the result. Six palettes are made first, and each colour role is then a fixed tone of
 * one of them.
 */
#include "platform/ui/color_scheme.h"

#include "platform/ui/hct.h"

#include <algorithm>

namespace lunvik::ui {

ColorScheme ColorScheme::light(QRgb seed, SchemeVariant variant) {
    const Hct source = Hct::fromArgb(seed);
    const double hue = source.hue();
    const bool classic = variant == SchemeVariant::Classic;

    ColorScheme s;
    // Classic keeps a vivid seed's chroma but lifts a dull one: 70 stays 70, while 30 becomes 48.
    s.primaryPalette = TonalPalette(hue, classic ? std::max(48.0, source.chroma()) : 36.0);
    s.secondaryPalette = TonalPalette(hue, 16.0);
    s.tertiaryPalette = TonalPalette(hue + 60.0, 24.0);
    s.neutralPalette = TonalPalette(hue, classic ? 4.0 : 6.0);
    s.neutralVariantPalette = TonalPalette(hue, 8.0);
    // Fixed hue and chroma, so errors look the same for every seed.
    s.errorPalette = TonalPalette(25.0, 84.0);

    const TonalPalette& p = s.primaryPalette;
    const TonalPalette& n = s.neutralPalette;
    const TonalPalette& nv = s.neutralVariantPalette;

    // A role and its "on" colour sit far apart in tone, 40 with 100 and 90 with 10, to keep text
    // readable. Change them as pairs.
    s.primary = p.tone(40);
    s.onPrimary = p.tone(100);
    s.primaryContainer = p.tone(90);
    s.onPrimaryContainer = p.tone(10);
    s.secondary = s.secondaryPalette.tone(40);
    s.onSecondary = s.secondaryPalette.tone(100);
    s.secondaryContainer = s.secondaryPalette.tone(90);
    s.onSecondaryContainer = s.secondaryPalette.tone(10);
    s.tertiary = s.tertiaryPalette.tone(40);
    s.onTertiary = s.tertiaryPalette.tone(100);
    s.tertiaryContainer = s.tertiaryPalette.tone(90);
    s.onTertiaryContainer = s.tertiaryPalette.tone(10);
    s.error = s.errorPalette.tone(40);
    s.onError = s.errorPalette.tone(100);
    s.errorContainer = s.errorPalette.tone(90);
    s.onErrorContainer = s.errorPalette.tone(10);

    s.surface = n.tone(classic ? 99 : 98);
    s.onSurface = n.tone(10);
    s.surfaceVariant = nv.tone(90);
    s.onSurfaceVariant = nv.tone(30);
    s.surfaceDim = n.tone(87);
    s.surfaceBright = n.tone(98);
    s.surfaceContainerLowest = n.tone(100);
    // The containers get darker as they rise, from 100 at the lowest to 90 at the highest.
    s.surfaceContainerLow = n.tone(96);
    s.surfaceContainer = n.tone(94);
    s.surfaceContainerHigh = n.tone(92);
    s.surfaceContainerHighest = n.tone(90);
    s.outline = nv.tone(50);
    s.outlineVariant = nv.tone(80);
    s.inverseSurface = n.tone(20);
    s.inverseOnSurface = n.tone(95);
    s.inversePrimary = p.tone(80);
    s.shadow = n.tone(0);
    s.scrim = n.tone(0);
    return s;
}

} // namespace lunvik::ui
