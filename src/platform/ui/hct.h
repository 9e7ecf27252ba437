// HCT: CAM16 hue and chroma with CIE L* as tone, the colour space Material builds its palettes in.
// Hue and tone of a solved colour are kept; chroma is lowered to the most sRGB holds there.
#pragma once

#include <QRgb>

namespace lunvik::ui {

class Hct {
public:
    [[nodiscard]] static Hct fromArgb(QRgb argb);
    [[nodiscard]] static Hct from(double hue, double chroma, double tone);

    [[nodiscard]] double hue() const { return _hue; }
    [[nodiscard]] double chroma() const { return _chroma; }
    [[nodiscard]] double tone() const { return _tone; }
    [[nodiscard]] QRgb argb() const { return _argb; }

    // The sRGB colour of that hue and tone with the requested chroma, or the highest chroma sRGB has
    // for that hue and tone when the request lies outside it.
    [[nodiscard]] static QRgb solve(double hue, double chroma, double tone);

private:
    Hct(QRgb argb);

    double _hue = 0;
    double _chroma = 0;
    double _tone = 0;
    QRgb _argb = 0;
};

} // namespace lunvik::ui
