/*
 * Converts colours between packed sRGB, linear sRGB, XYZ and L*, on scales where white is 100. The
 * way in undoes the sRGB gamma per channel and multiplies by a fixed matrix; the way back
 * multiplies by that matrix's inverse and applies the gamma again. Lightness depends on Y alone,
 * so the L* functions work on that one component.
 */
#include "platform/ui/color_space.h"

#include <algorithm>
#include <cmath>

namespace lunvik::ui {

namespace {

// Linear sRGB (0..100) to XYZ, D65.
constexpr Mat3 kSrgbToXyz{{
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
}};

// Derived from kSrgbToXyz on first use, so an edit to that matrix carries over to both directions.
const Mat3& xyzToSrgb() {
    static const Mat3 m = inverted(kSrgbToXyz);
    return m;
}

// The cube-root and straight-line parts of the L* curve meet here, at L* 8: both give f = 24/116,
// so there is no jump.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;

} // namespace

Vec3 multiply(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Adjugate over determinant; m must be non-singular.
Mat3 inverted(const Mat3& m) {
    const double a = m[0][0], b = m[0][1], c = m[0][2];
    const double d = m[1][0], e = m[1][1], f = m[1][2];
    const double g = m[2][0], h = m[2][1], i = m[2][2];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {{
        {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
        {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
        {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det},
    }};
}

double linearized(int channel) {
    const double n = channel / 255.0;
    const double l = n <= 0.040449936 ? n / 12.92 : std::pow((n + 0.055) / 1.055, 2.4);
    return l * 100.0;
}

// Negative light takes the straight branch, so pow never sees a negative base, and the clamp turns
// it into 0.
int delinearized(double linear) {
    const double n = linear / 100.0;
    const double v = n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055;
    return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255);
}

Vec3 xyzFromArgb(QRgb argb) {
    return multiply(kSrgbToXyz, {linearized(qRed(argb)), linearized(qGreen(argb)), linearized(qBlue(argb))});
}

Vec3 linearRgbFromXyz(const Vec3& xyz) {
    return multiply(xyzToSrgb(), xyz);
}

QRgb argbFromLinearRgb(const Vec3& linear) {
    return qRgb(delinearized(linear[0]), delinearized(linear[1]), delinearized(linear[2]));
}

double lstarFromY(double y) {
    const double r = y / 100.0;
    const double f = r > kEpsilon ? std::cbrt(r) : (kKappa * r + 16.0) / 116.0;
    return 116.0 * f - 16.0;
}

// Tone 50 gives ft = 66/116, so Y is about 18.4.
double yFromLstar(double lstar) {
    const double ft = (lstar + 16.0) / 116.0;
    const double ft3 = ft * ft * ft;
    return 100.0 * (ft3 > kEpsilon ? ft3 : (116.0 * ft - 16.0) / kKappa);
}

double lstarFromArgb(QRgb argb) {
    return lstarFromY(xyzFromArgb(argb)[1]);
}

QRgb argbFromLstar(double lstar) {
    const int v = delinearized(yFromLstar(lstar));
    return qRgb(v, v, v);
}

} // namespace lunvik::ui
