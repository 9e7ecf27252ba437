#include "platform/ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStyleFactory>
#include <optional>

namespace lunvik::ui {

namespace {

std::optional<ColorScheme>& installed() {
    static std::optional<ColorScheme> scheme;
    return scheme;
}

QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

} // namespace

void Theme::apply(QApplication& app, QRgb seed, SchemeVariant variant) {
    installed() = ColorScheme::light(seed, variant);
    const ColorScheme& s = *installed();

    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    QApplication::setPalette(palette(s));

    QFont base = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    base.setPixelSize(14);
#ifdef Q_OS_LINUX
    // Qt picks a fallback per missing character, but not necessarily a colour one; naming the emoji
    // font keeps ✅ and ❌ in colour. It comes second so that letters, digits and spaces keep the text
    // font, which must be named by its real family: the system's is often an alias such as
    // "Sans Serif" that the list would skip, making the emoji font (and its wide space) the first.
    const QString textFamily = QFontInfo(base).family();
    base.setFamilies({textFamily.isEmpty() ? base.family() : textFamily, QStringLiteral("Noto Color Emoji")});
#endif
    QApplication::setFont(base);
    app.setStyleSheet(styleSheet(s));
}

const ColorScheme& Theme::scheme() {
    if (!installed()) {
        installed() = ColorScheme::light(kSeed);
    }
    return *installed();
}

QFont Theme::font(TextStyle style) {
    QFont f = QApplication::font();
    auto set = [&f](int px, QFont::Weight weight) {
        f.setPixelSize(px);
        f.setWeight(weight);
    };
    switch (style) {
    case TextStyle::HeadlineSmall:
        set(24, QFont::Normal);
        break;
    case TextStyle::TitleLarge:
        set(22, QFont::Normal);
        break;
    case TextStyle::TitleMedium:
        set(16, QFont::Medium);
        break;
    case TextStyle::TitleSmall:
        set(14, QFont::Medium);
        break;
    case TextStyle::BodyLarge:
        set(16, QFont::Normal);
        break;
    case TextStyle::BodyMedium:
        set(14, QFont::Normal);
        break;
    case TextStyle::BodySmall:
        set(12, QFont::Normal);
        break;
    case TextStyle::LabelLarge:
        set(14, QFont::Medium);
        break;
    case TextStyle::LabelMedium:
        set(12, QFont::Medium);
        break;
    case TextStyle::LabelSmall:
        set(11, QFont::Medium);
        break;
    }
    return f;
}

QPalette Theme::palette(const ColorScheme& s) {
    QPalette p;
    auto both = [&p](QPalette::ColorRole role, const QColor& color) {
        p.setColor(QPalette::Active, role, color);
        p.setColor(QPalette::Inactive, role, color);
        p.setColor(QPalette::Disabled, role, color);
    };
    both(QPalette::Window, s.surface);
    both(QPalette::WindowText, s.onSurface);
    both(QPalette::Base, s.surface);
    both(QPalette::AlternateBase, s.surfaceContainerLow);
    both(QPalette::Text, s.onSurface);
    both(QPalette::PlaceholderText, s.onSurfaceVariant);
    both(QPalette::Button, s.surfaceContainerLow);
    both(QPalette::ButtonText, s.primary);
    both(QPalette::BrightText, s.onError);
    both(QPalette::Highlight, s.primary);
    both(QPalette::HighlightedText, s.onPrimary);
    both(QPalette::Link, s.primary);
    both(QPalette::LinkVisited, s.tertiary);
    both(QPalette::ToolTipBase, s.inverseSurface);
    both(QPalette::ToolTipText, s.inverseOnSurface);
    both(QPalette::Light, s.surfaceContainerLowest);
    both(QPalette::Midlight, s.surfaceContainerHigh);
    both(QPalette::Mid, s.outlineVariant);
    both(QPalette::Dark, s.outline);
    both(QPalette::Shadow, s.shadow);
    const QColor disabled = withOpacity(s.onSurface, 0.38);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Highlight, withOpacity(s.onSurface, 0.12));
    return p;
}

QString Theme::styleSheet(const ColorScheme& s) {
    // Only what Fusion draws unlike Material; the kit's own widgets paint themselves. The password
    // character must be here too: under an application style sheet a widget's own rule for it is
    // read too late.
    return QStringLiteral(R"(
QToolTip { color: %1; background-color: %2; border: none; padding: 4px 8px; font-size: 12px; }
QAbstractScrollArea { border: none; }
QLineEdit { lineedit-password-character: 8226; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }
QScrollBar::handle { background: %3; border-radius: 3px; margin: 2px; }
QScrollBar::handle:hover { background: %4; }
QScrollBar::handle:vertical { min-height: 32px; }
QScrollBar::handle:horizontal { min-width: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QMenu { background-color: %5; color: %6; padding: 8px 0; }
QMenu::item { padding: 8px 24px 8px 16px; }
QMenu::item:selected { background-color: %7; }
)")
        .arg(rgba(s.inverseOnSurface), rgba(s.inverseSurface), rgba(withOpacity(s.onSurfaceVariant, 0.35)),
             rgba(withOpacity(s.onSurfaceVariant, 0.6)), rgba(s.surfaceContainer), rgba(s.onSurface),
             rgba(withOpacity(s.onSurface, 0.08)));
}

QColor Theme::withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

} // namespace lunvik::ui
