// Where the keyboard goes when an overlay (a sheet, a dialog, the image viewer) closes: back to the
// widget that held it before, else to the top screen's content, never to whatever Qt picks next in
// the focus chain (a title bar's back or sign-out button, which one Space would press).
#pragma once

#include <QPointer>
#include <QWidget>

namespace lunvik::ui {

class FocusReturn {
public:
    // Call before the overlay takes the focus.
    explicit FocusReturn(QWidget* overlay);

    // Gives the focus back, when the overlay (or nothing) holds it: a widget that took it since
    // (the dialog a sheet's row opened) keeps it.
    void restore();

private:
    QPointer<QWidget> _overlay;
    QPointer<QWidget> _before;
};

// Puts the keyboard on a screen's content (its focus proxy), without a focus ring.
void focusContent(QWidget* screen);

} // namespace lunvik::ui
