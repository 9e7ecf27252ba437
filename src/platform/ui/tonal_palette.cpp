/*
 * Solves the requested tone through Hct; fromRgb makes the colour opaque.
 */
#include "platform/ui/tonal_palette.h"

#include "platform/ui/hct.h"

namespace lunvik::ui {

QColor TonalPalette::tone(double tone) const {
    return QColor::fromRgb(Hct::solve(_hue, _chroma, tone));
}

} // namespace lunvik::ui
