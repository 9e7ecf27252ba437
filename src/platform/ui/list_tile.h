// One row of a Material list: an optional leading icon, a title (and subtitle), an optional
// trailing icon; the whole row is clickable.
#pragma once

#include "platform/ui/keyboard_focus.h"

#include <QAbstractButton>

namespace lunvik::ui {

class ListTile : public KeyboardFocus<QAbstractButton> {
    Q_OBJECT
public:
    explicit ListTile(const QString& title, QWidget* parent = nullptr);

    void setTitle(const QString& title) { setText(title); }
    [[nodiscard]] QString title() const { return text(); }
    void setSubtitle(const QString& subtitle);
    [[nodiscard]] const QString& subtitle() const { return _subtitle; }
    void setLeadingIcon(const QString& iconName, int size = 24);
    void setTrailingIcon(const QString& iconName, int size = 24);
    [[nodiscard]] const QString& trailingIcon() const { return _trailing; }
    [[nodiscard]] int trailingIconSize() const { return _trailingSize; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QString _subtitle;
    QString _leading;
    int _leadingSize = 24;
    QString _trailing;
    int _trailingSize = 24;
};

} // namespace lunvik::ui
