/*
 * Keeps a down flag in a child object of the top-level window, where the widgets inside can look
 * it up and listen for changes.
 */
#include "platform/ui/connection_state.h"

#include <QWidget>

namespace lunvik::ui {

const QString& ConnectionState::downText() {
    static const QString text = QStringLiteral("Bağlantı yok, yeniden bağlanılıyor…");
    return text;
}

ConnectionState::ConnectionState(QWidget* window) : QObject(window) {}

ConnectionState* ConnectionState::of(const QWidget* widget) {
    if (widget == nullptr) {
        return nullptr;
    }
    // Found only when parented to the window itself, not deeper.
    return widget->window()->findChild<ConnectionState*>(QString(), Qt::FindDirectChildrenOnly);
}

void ConnectionState::setDown(bool down) {
    if (_down == down) {
        return;
    }
    _down = down;
    emit downChanged(down);
}

} // namespace lunvik::ui
