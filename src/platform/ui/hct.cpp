#include "platform/ui/hct.h"

#include "platform/ui/cam16.h"
#include "platform/ui/color_space.h"

#include <algorithm>
#include <cmath>

namespace lunvik::ui {

namespace {

// Linear sRGB is on a 0..100 scale; a hair of slack keeps colours on the gamut's edge inside.
constexpr double kGamutSlack = 0.01;

bool inGamut(const Vec3& linear) {
    return std::all_of(linear.begin(), linear.end(),
                       [](double v) { return v >= -kGamutSlack && v <= 100.0 + kGamutSlack; });
}

// The lightness J at which (J, chroma, hue) has relative luminance y. Luminance rises with J near the
// answer, so bisection from a bracket around the grey of the same luminance finds it; very small J
// (huge colourfulness) can misbehave, which the bracket keeps away from.
double jForLuminance(double hue, double chroma, double y, double greyJ) {
    auto luminance = [&](double j) { return Cam16::xyzFromJch(j, chroma, hue)[1]; };
    double lo = std::max(0.0, greyJ - 10.0);
    double hi = greyJ + 10.0;
    for (int i = 0; i < 20 && lo > 0.0 && luminance(lo) > y; ++i) {
        lo = std::max(0.0, lo - 10.0);
    }
    for (int i = 0; i < 30 && luminance(hi) < y; ++i) {
        hi += 10.0;
    }
    for (int i = 0; i < 50; ++i) {
        const double mid = (lo + hi) / 2.0;
        (luminance(mid) < y ? lo : hi) = mid;
    }
    return (lo + hi) / 2.0;
}

Vec3 linearAt(double hue, double chroma, double y, double greyJ) {
    return linearRgbFromXyz(Cam16::xyzFromJch(jForLuminance(hue, chroma, y, greyJ), chroma, hue));
}

double normalizedHue(double hue) {
    double h = std::fmod(hue, 360.0);
    return h < 0 ? h + 360.0 : h;
}

} // namespace

Hct::Hct(QRgb argb) : _argb(qRgb(qRed(argb), qGreen(argb), qBlue(argb))) {
    const Cam16 cam = Cam16::fromArgb(_argb);
    _hue = cam.hue();
    _chroma = cam.chroma();
    _tone = lstarFromArgb(_argb);
}

Hct Hct::fromArgb(QRgb argb) {
    return Hct(argb);
}

Hct Hct::from(double hue, double chroma, double tone) {
    return Hct(solve(hue, chroma, tone));
}

QRgb Hct::solve(double hue, double chroma, double tone) {
    if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) {
        return argbFromLstar(std::clamp(tone, 0.0, 100.0));
    }
    const double h = normalizedHue(hue);
    const double y = yFromLstar(tone);
    const double greyJ = Cam16::fromXyz({y * 0.95047, y, y * 1.08883}).j();

    Vec3 linear = linearAt(h, chroma, y, greyJ);
    if (!inGamut(linear)) {
        // The in-gamut part of a hue line at fixed luminance runs from the grey outwards, so the
        // highest chroma that fits is found by bisection.
        double lo = 0.0;
        double hi = chroma;
        linear = {y, y, y};
        for (int i = 0; i < 30; ++i) {
            const double mid = (lo + hi) / 2.0;
            const Vec3 candidate = linearAt(h, mid, y, greyJ);
            if (inGamut(candidate)) {
                lo = mid;
                linear = candidate;
            } else {
                hi = mid;
            }
        }
    }
    return argbFromLinearRgb(linear);
}

} // namespace lunvik::ui
