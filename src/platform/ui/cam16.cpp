/*
 * Converts colours from XYZ to CAM16 hue, chroma and lightness J, and back. fromXyz() adapts the
 * channels to the white point, compresses them and derives the appearance values; xyzFromJch()
 * undoes those steps in reverse order. Both read the same viewing conditions, computed once, and a
 * round trip holds only while the two directions use matching constants.
 */
#include "platform/ui/cam16.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lunvik::ui {

namespace {

// Each row sums to 1, so equal X, Y and Z give equal channels: (100, 100, 100) stays (100, 100,
// 100).
constexpr Mat3 kXyzToCam16Rgb{{
    {0.401288, 0.650173, -0.051461},
    {-0.250268, 1.204414, 0.045854},
    {-0.002079, 0.048952, 0.953127},
}};

// Everything in the model that depends on the surroundings and not on the colour. rgbD scales each
// channel for the white point, fl is the luminance adaptation factor, and aw is white's achromatic
// response, against which J is measured.
struct ViewingConditions {
    Vec3 rgbD;
    double n = 0;
    double aw = 0;
    double nbb = 0;
    double ncb = 0;
    double c = 0;
    double nc = 0;
    double fl = 0;
    double z = 0;
    Mat3 cam16RgbToXyz{};
};

// Compresses a channel to a magnitude below 400. The power is taken of the absolute value, since a
// negative base would give NaN, and the sign is put back afterwards.
double adapted(double component, double fl) {
    const double af = std::pow(fl * std::abs(component) / 100.0, 0.42);
    return std::copysign(400.0 * af / (af + 27.13), component);
}

double unadapted(double component, double fl) {
    // Solves adapted() for the power term. Magnitudes above 400 would make it negative, and max()
    // turns that into 0 before pow() sees it.
    const double base = std::max(0.0, 27.13 * std::abs(component) / (400.0 - std::abs(component)));
    return std::copysign(100.0 / fl * std::pow(base, 1.0 / 0.42), component);
}

ViewingConditions makeDefaultConditions() {
    const Vec3 white{95.047, 100.0, 108.883};
    // L* 50 is a Y of about 18.4 on a scale where white is 100, so this comes to about 11.7.
    const double adaptingLuminance = 200.0 / std::numbers::pi * yFromLstar(50.0) / 100.0;
    const double backgroundY = yFromLstar(50.0);
    const double surround = 2.0;

    ViewingConditions vc;
    const Vec3 rgbW = multiply(kXyzToCam16Rgb, white);
    const double f = 0.8 + surround / 10.0;
    // A surround of 2 gives f = 1.0, which takes the first branch and ends at c = 0.69.
    vc.c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0) : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    vc.nc = f;
    const double d =
        std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0)), 0.0, 1.0);
    for (int i = 0; i < 3; ++i) {
        // Blends full adaptation with none: d = 1 would bring white to 100 in each channel, d = 0
        // would leave the channels alone.
        vc.rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
    }
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    vc.fl = k4 * adaptingLuminance + 0.1 * (1.0 - k4) * (1.0 - k4) * std::cbrt(5.0 * adaptingLuminance);
    vc.n = backgroundY / white[1];
    vc.z = 1.48 + std::sqrt(vc.n);
    vc.nbb = 0.725 / std::pow(vc.n, 0.2);
    vc.ncb = vc.nbb;
    Vec3 rgbAw;
    for (int i = 0; i < 3; ++i) {
        // Needs rgbD and fl, so both are set above.
        rgbAw[i] = adapted(vc.rgbD[i] * rgbW[i], vc.fl);
    }
    // The same weights as p2 times nbb in fromXyz(), so white gets ac equal to aw and a J of 100.
    vc.aw = (2.0 * rgbAw[0] + rgbAw[1] + 0.05 * rgbAw[2]) * vc.nbb;
    vc.cam16RgbToXyz = inverted(kXyzToCam16Rgb);
    return vc;
}

const ViewingConditions& conditions() {
    // Built on the first call; C++ makes this initialisation happen once even with several
    // threads.
    static const ViewingConditions vc = makeDefaultConditions();
    return vc;
}

double degrees(double radians) {
    return radians * 180.0 / std::numbers::pi;
}
double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

} // namespace

Cam16 Cam16::fromArgb(QRgb argb) {
    return fromXyz(xyzFromArgb(argb));
}

Cam16 Cam16::fromXyz(const Vec3& xyz) {
    const ViewingConditions& vc = conditions();
    const Vec3 rgb = multiply(kXyzToCam16Rgb, xyz);
    const double rA = adapted(vc.rgbD[0] * rgb[0], vc.fl);
    const double gA = adapted(vc.rgbD[1] * rgb[1], vc.fl);
    const double bA = adapted(vc.rgbD[2] * rgb[2], vc.fl);

    // a and b are the red-green and yellow-blue axes; the hue is their angle, and their length
    // feeds the chroma.
    const double a = (11.0 * rA - 12.0 * gA + bA) / 11.0;
    const double b = (rA + gA - 2.0 * bA) / 9.0;
    const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
    const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;

    double hue = degrees(std::atan2(b, a));
    // atan2() gives -180 to 180, so -90 becomes 270. A tiny negative angle can round to exactly
    // 360 when 360 is added, which the second check turns into 0.
    if (hue < 0) {
        hue += 360.0;
    }
    if (hue >= 360.0) {
        hue -= 360.0;
    }
    const double ac = p2 * vc.nbb;
    const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
    const double eHue = 0.25 * (std::cos(radians(hue) + 2.0) + 3.8);
    const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
    const double t = p1 * std::hypot(a, b) / (u + 0.305);
    const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
    return Cam16(hue, alpha * std::sqrt(j / 100.0), j);
}

Vec3 Cam16::xyzFromJch(double j, double chroma, double hue) {
    const ViewingConditions& vc = conditions();
    // Black would divide by zero here. With alpha 0, t and gamma are 0 too, so a and b vanish and
    // the result is a neutral colour.
    const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
    const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, vc.n), 0.73), 1.0 / 0.9);
    const double h = radians(hue);
    const double eHue = 0.25 * (std::cos(h + 2.0) + 3.8);
    const double ac = vc.aw * std::pow(j / 100.0, 1.0 / vc.c / vc.z);
    const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double p2 = ac / vc.nbb;
    const double hSin = std::sin(h);
    const double hCos = std::cos(h);
    // gamma is the length of the (a, b) vector, found by solving the forward formula for t with
    // the hue angle known.
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos;
    const double b = gamma * hSin;
    // Inverts the linear equations for p2, a and b in fromXyz(). For a neutral colour all three
    // channels come to 460 / 1403 of p2.
    const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    const Vec3 rgb{unadapted(rA, vc.fl) / vc.rgbD[0], unadapted(gA, vc.fl) / vc.rgbD[1],
                   unadapted(bA, vc.fl) / vc.rgbD[2]};
    return multiply(vc.cam16RgbToXyz, rgb);
}

} // namespace lunvik::ui
