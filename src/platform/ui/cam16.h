// The CAM16 colour appearance model under the viewing conditions Material uses (D65 white, adapting
// luminance of a mid-grey at 200 lux, an L* 50 background, average surround).
#pragma once

#include "platform/ui/color_space.h"

#include <QRgb>

namespace lunvik::ui {

class Cam16 {
public:
    [[nodiscard]] static Cam16 fromArgb(QRgb argb);
    [[nodiscard]] static Cam16 fromXyz(const Vec3& xyz);
    // The XYZ of the colour with these appearance values; may lie outside sRGB.
    [[nodiscard]] static Vec3 xyzFromJch(double j, double chroma, double hue);

    [[nodiscard]] double hue() const { return _hue; }
    [[nodiscard]] double chroma() const { return _chroma; }
    [[nodiscard]] double j() const { return _j; }

private:
    Cam16(double hue, double chroma, double j) : _hue(hue), _chroma(chroma), _j(j) {}

    double _hue;
    double _chroma;
    double _j;
};

} // namespace lunvik::ui
