// Every tone (0 black .. 100 white) of one hue and chroma.
#pragma once

#include <QColor>

namespace lunvik::ui {

class TonalPalette {
public:
    TonalPalette() = default;
    TonalPalette(double hue, double chroma) : _hue(hue), _chroma(chroma) {}

    [[nodiscard]] QColor tone(double tone) const;
    [[nodiscard]] double hue() const { return _hue; }
    [[nodiscard]] double chroma() const { return _chroma; }

private:
    double _hue = 0;
    double _chroma = 0;
};

} // namespace lunvik::ui
