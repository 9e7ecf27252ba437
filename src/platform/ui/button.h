// Material common buttons, painted: 40 px high, fully rounded, an optional leading icon. They are
// never a dialog's default button, so Enter in a field does not press them.
#pragma once

#include "platform/ui/keyboard_focus.h"

#include <QPushButton>

namespace lunvik::ui {

class Button : public KeyboardFocus<QPushButton> {
    Q_OBJECT
public:
    enum class Variant {
        Filled,   // primary container: the main action
        Tonal,    // secondary container
        Outlined, // outline only
        Text,     // no container: the least emphasis
    };

    Button(Variant variant, const QString& text, QWidget* parent = nullptr);

    [[nodiscard]] Variant variant() const { return _variant; }
    // A leading icon from the icon font (18 px); empty for none.
    void setIconName(const QString& name);
    [[nodiscard]] const QString& iconName() const { return _iconName; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    Variant _variant;
    QString _iconName;
};

} // namespace lunvik::ui
