// Material icons drawn from the Material Icons font embedded in the binary. Icons are named as in
// the font ("send", "arrow_back"); an unknown name gives nothing and a warning.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QStringView>

class QPainter;

namespace lunvik::ui {

// The glyph's codepoint, or 0 when the name is not in the kit's table.
[[nodiscard]] char32_t iconCodepoint(QStringView name);
[[nodiscard]] QStringList iconNames();

// The embedded font file and a font of it at the given pixel size (the font registers itself on
// first use; call on the UI thread).
[[nodiscard]] QByteArray iconFontData();
[[nodiscard]] QFont iconFont(int pixelSize);

// A square icon of `size` logical pixels; an invalid color means the scheme's onSurfaceVariant.
[[nodiscard]] QIcon icon(const QString& name, int size = 24, const QColor& color = {});
[[nodiscard]] QPixmap iconPixmap(const QString& name, int size, const QColor& color = {},
                                 qreal devicePixelRatio = 1.0);
// Draws the glyph centred in rect at `size` pixels (0: the smaller side of rect).
void paintIcon(QPainter& painter, const QRectF& rect, QStringView name, const QColor& color, int size = 0);

} // namespace lunvik::ui
