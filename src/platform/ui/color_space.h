// sRGB, CIE XYZ (D65, Y of white = 100) and CIE L*: the conversions the colour model builds on.
#pragma once

#include <QRgb>
#include <array>

namespace lunvik::ui {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

[[nodiscard]] Vec3 multiply(const Mat3& m, const Vec3& v);
[[nodiscard]] Mat3 inverted(const Mat3& m);

// One sRGB channel (0..255) to linear light on a 0..100 scale, and back (rounded, clamped).
[[nodiscard]] double linearized(int channel);
[[nodiscard]] int delinearized(double linear);

[[nodiscard]] Vec3 xyzFromArgb(QRgb argb);
[[nodiscard]] Vec3 linearRgbFromXyz(const Vec3& xyz);
[[nodiscard]] QRgb argbFromLinearRgb(const Vec3& linear);

[[nodiscard]] double lstarFromY(double y);
[[nodiscard]] double yFromLstar(double lstar);
[[nodiscard]] double lstarFromArgb(QRgb argb);
// The grey of that lightness.
[[nodiscard]] QRgb argbFromLstar(double lstar);

} // namespace lunvik::ui
