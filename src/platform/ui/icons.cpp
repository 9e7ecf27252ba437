/*
 * Maps icon names to codepoints through a sorted table and draws them as text in a font stored as
 * a Qt resource. icon() collects pixmaps from iconPixmap(), which paints through paintIcon(), so
 * they share one drawing path. The font is registered once, when a glyph is first needed. A name
 * missing from the table has codepoint 0, which makes the drawing functions warn and draw nothing.
 */
#include "platform/ui/icons.h"

#include "platform/ui/theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QResource>
#include <QSet>
#include <algorithm>
#include <array>
#include <utility>

namespace lunvik::ui {

namespace {

// The glyphs the application draws, with the font's own codepoints (the test checks each against
// the font). "group_outlined" is the people outline: this font has no outlined "group".
constexpr std::array<std::pair<std::u16string_view, char32_t>, 32> kIcons{{
    {u"add", 0xe145},
    {u"arrow_back", 0xe5c4},
    {u"arrow_downward", 0xe5db},
    {u"arrow_forward", 0xe5c8},
    {u"arrow_forward_ios", 0xe5e1},
    {u"attach_file", 0xe226},
    {u"broken_image", 0xe3ad},
    {u"chat_bubble", 0xe0ca},
    {u"chat_bubble_outline", 0xe0cb},
    {u"check", 0xe5ca},
    {u"check_circle", 0xe86c},
    {u"close", 0xe5cd},
    {u"delete", 0xe872},
    {u"done_all", 0xe877},
    {u"edit", 0xe3c9},
    {u"error_outline", 0xe001},
    {u"expand_more", 0xe5cf},
    {u"file_download", 0xe2c4},
    {u"group", 0xe7ef},
    {u"group_add", 0xe7f0},
    {u"group_outlined", 0xe7fc},
    {u"image", 0xe3f4},
    {u"insert_drive_file", 0xe24d},
    {u"logout", 0xe9ba},
    {u"more_vert", 0xe5d4},
    {u"people", 0xe7fb},
    {u"people_outline", 0xe7fc},
    {u"person", 0xe7fd},
    {u"person_add", 0xe7fe},
    {u"refresh", 0xe5d5},
    {u"search", 0xe8b6},
    {u"send", 0xe163},
}};

constexpr const char* kFontResource = ":/lunvik/fonts/MaterialIcons-Regular.ttf";

const QString& fontFamily() {
    // Runs once and remembers its outcome, so a failed load is logged a single time and the
    // fallback name is used from then on.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFontFromData(iconFontData());
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            qCritical("The embedded Material icon font could not be loaded; icons will be blank");
            return QStringLiteral("Material Icons");
        }
        return families.front();
    }();
    return family;
}

// Once per name: a painted list would otherwise repeat it on every frame.
void warnUnknown(QStringView name) {
    static QSet<QString> warned;
    const QString key = name.toString();
    if (!warned.contains(key)) {
        warned.insert(key);
        qWarning().noquote() << "Unknown icon" << key;
    }
}

} // namespace

char32_t iconCodepoint(QStringView name) {
    // Views the caller's characters without copying them; the key is used only within this call.
    const std::u16string_view key(reinterpret_cast<const char16_t*>(name.utf16()), name.size());
    // Binary search: kIcons must stay sorted by name, or lookups can miss entries that are
    // present.
    const auto it =
        std::lower_bound(kIcons.begin(), kIcons.end(), key,
                         [](const auto& entry, std::u16string_view k) { return entry.first < k; });
    // The search stops at the first entry not below the key, which need not match: "arrow" lands
    // on "arrow_back" and so gives 0.
    return it != kIcons.end() && it->first == key ? it->second : 0;
}

QStringList iconNames() {
    QStringList names;
    for (const auto& [name, codepoint] : kIcons) {
        names.push_back(QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size())));
    }
    return names;
}

QByteArray iconFontData() {
    // The resource is stored uncompressed, so the font reads straight from the binary.
    const QResource resource(QString::fromLatin1(kFontResource));
    // The empty array makes the font registration fail, which fontFamily() reports.
    if (!resource.isValid()) {
        return {};
    }
    if (resource.compressionAlgorithm() == QResource::NoCompression) {
        // fromRawData borrows the resource's bytes instead of copying them, so the array is valid
        // only while the resource stays registered. Compressed data cannot be used in place and is
        // unpacked into an array of its own below.
        return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                       static_cast<qsizetype>(resource.size()));
    }
    return resource.uncompressedData();
}

QFont iconFont(int pixelSize) {
    QFont f(fontFamily());
    // Qt rejects pixel sizes of zero or less.
    f.setPixelSize(std::max(1, pixelSize));
    // Keeps Qt from taking a missing glyph from some other font.
    f.setStyleStrategy(QFont::NoFontMerging);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

void paintIcon(QPainter& painter, const QRectF& rect, QStringView name, const QColor& color, int size) {
    const char32_t codepoint = iconCodepoint(name);
    if (codepoint == 0) {
        warnUnknown(name);
        return;
    }
    // With size 0, a rect of 40 by 24 gives a 24 px glyph.
    const int px = size > 0 ? size : static_cast<int>(std::min(rect.width(), rect.height()));
    // The caller gets its own font, pen and render hints back after the glyph is drawn.
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(iconFont(px));
    painter.setPen(color);
    // The font's glyphs fill its em square, which is exactly one line high.
    painter.drawText(rect, Qt::AlignCenter, QString::fromUcs4(&codepoint, 1));
    painter.restore();
}

QPixmap iconPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    // Checked before painting, so an unknown name gives a null pixmap, which icon() tests for, and
    // not a transparent one.
    if (iconCodepoint(name) == 0) {
        warnUnknown(name);
        return {};
    }
    if (size <= 0) {
        return {};
    }
    const QColor c = color.isValid() ? color : Theme::scheme().onSurfaceVariant;
    // Size 24 at ratio 2.0 makes 48 by 48 device pixels. With the ratio set on the pixmap, the
    // painter still works in logical units, so the glyph is drawn at 24 and comes out sharp.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintIcon(painter, QRectF(0, 0, size, size), name, c, size);
    return pixmap;
}

QIcon icon(const QString& name, int size, const QColor& color) {
    QIcon result;
    // Two resolutions, so QIcon has a sharp source on both normal and high-density screens.
    for (const qreal dpr : {1.0, 2.0}) {
        const QPixmap pixmap = iconPixmap(name, size, color, dpr);
        // A bad name or size fails at the first ratio and gives an empty icon.
        if (pixmap.isNull()) {
            return {};
        }
        result.addPixmap(pixmap);
    }
    return result;
}

} // namespace lunvik::ui
