// A widget whose focus shows only when it came from the keyboard (Tab or Backtab), not from a click:
// a pointer user needs no ring around the button just pressed.
#pragma once

#include <QFocusEvent>

namespace lunvik::ui {

template <class Base> class KeyboardFocus : public Base {
public:
    using Base::Base;

protected:
    [[nodiscard]] bool showsFocus() const { return this->hasFocus() && _keyboardFocus; }

    void focusInEvent(QFocusEvent* event) override {
        _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        Base::focusInEvent(event);
        this->update();
    }

    void focusOutEvent(QFocusEvent* event) override {
        _keyboardFocus = false;
        Base::focusOutEvent(event);
        this->update();
    }

private:
    bool _keyboardFocus = false;
};

} // namespace lunvik::ui
