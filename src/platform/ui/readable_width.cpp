/*
 * Recomputes the layout's side margins at each resize, splitting the width beyond the limit
 * between left and right.
 */
#include "platform/ui/readable_width.h"

#include <QLayout>
#include <QResizeEvent>
#include <algorithm>

namespace lunvik::ui {

ReadableWidth::ReadableWidth(int maxWidth, QWidget* parent) : QWidget(parent), _maxWidth(maxWidth) {}

void ReadableWidth::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    QLayout* l = layout();
    if (!l) {
        return;
    }
    if (!_base) {
        // Saved once, since later the layout reports the widened margins.
        _base = l->contentsMargins();
    }
    const int room = event->size().width() - _base->left() - _base->right();
    // Margins of 16, a limit of 480 and a width of 1000 leave room 968 and side 244.
    const int side = std::max(0, (room - _maxWidth) / 2);
    const QMargins wanted(_base->left() + side, _base->top(), _base->right() + side, _base->bottom());
    if (l->contentsMargins() != wanted) {
        l->setContentsMargins(wanted);
    }
}

} // namespace lunvik::ui
