// A Material standard icon button: a 24 px glyph in a 40 px round state layer, 48 px to hit.
#pragma once

#include "platform/ui/keyboard_focus.h"

#include <QAbstractButton>
#include <QColor>

namespace lunvik::ui {

class IconButton : public KeyboardFocus<QAbstractButton> {
    Q_OBJECT
public:
    explicit IconButton(const QString& iconName, const QString& toolTip = {}, QWidget* parent = nullptr);

    void setIconName(const QString& name);
    [[nodiscard]] const QString& iconName() const { return _iconName; }
    // An invalid colour means the scheme's onSurfaceVariant.
    void setIconColor(const QColor& color);
    void setIconSize(int size);

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QString _iconName;
    QColor _color;
    int _iconSize = 24;
};

} // namespace lunvik::ui
