#include "platform/ui/focus_return.h"

#include "platform/ui/navigator.h"

#include <QApplication>

namespace lunvik::ui {

FocusReturn::FocusReturn(QWidget* overlay) : _overlay(overlay), _before(QApplication::focusWidget()) {
    if (_before && overlay && overlay->isAncestorOf(_before)) {
        _before = nullptr;
    }
}

void FocusReturn::restore() {
    QWidget* now = QApplication::focusWidget();
    const bool heldByOverlay =
        now == nullptr || (_overlay && (now == _overlay || _overlay->isAncestorOf(now)));
    if (!heldByOverlay) {
        return;
    }
    if (_before && _before->isVisible() && _before->isEnabled()) {
        _before->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (Navigator* navigator = Navigator::of(_overlay ? _overlay.data() : nullptr)) {
        focusContent(navigator->top());
    }
}

void focusContent(QWidget* screen) {
    if (screen != nullptr) {
        screen->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace lunvik::ui
