/*
 * Shows queued texts one at a time on a single bar that belongs to the window. showNext() takes
 * the oldest text and starts the timer, the timeout starts the fade-out, and the end of the fade
 * calls showNext() again. _showing stays true through the fade, so a new text waits until the bar
 * is free.
 */
#include "platform/ui/notices.h"

#include "platform/ui/snack_bar.h"

#include <QEvent>
#include <QWidget>

namespace lunvik::ui {

Notices::Notices(QWidget* window) : QObject(window), _window(window), _bar(new SnackBar(window)) {
    Q_ASSERT(window != nullptr && window->isWindow());
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &Notices::finishCurrent);
    connect(_bar, &SnackBar::fadedOut, this, [this] {
        // Copied first, and _showing cleared before the signal, because a listener may call
        // showNotice() and put the next text on the bar at once. The showNext() below then finds
        // _showing set and does nothing.
        const QString text = _bar->text();
        _showing = false;
        emit noticeFinished(text);
        showNext();
    });
    window->installEventFilter(this);
}

Notices::~Notices() = default;

Notices* Notices::of(const QWidget* widget) {
    if (widget == nullptr) {
        return nullptr;
    }
    // Direct children are enough, as the constructor makes the window the parent.
    return widget->window()->findChild<Notices*>(QString(), Qt::FindDirectChildrenOnly);
}

void Notices::showNotice(const QString& text, int durationMs) {
    if (text.isEmpty()) {
        return;
    }
    if (durationMs <= 0) {
        qWarning() << "Notice with a duration of" << durationMs << "ms; shown for" << kDefaultDurationMs
                   << "ms";
        durationMs = kDefaultDurationMs;
    }
    _queue.push_back({text, durationMs});
    if (!_showing) {
        showNext();
    }
}

QString Notices::currentText() const {
    return _showing ? _bar->text() : QString();
}

void Notices::showNext() {
    if (_showing || _queue.empty()) {
        return;
    }
    // A copy, because pop_front() destroys the element.
    const Pending next = _queue.front();
    _queue.pop_front();
    _showing = true;
    _bar->setText(next.text);
    _bar->fadeIn();
    // The duration counts from the moment the notice appears; the fade-out follows it.
    _timer.start(next.durationMs);
    emit noticeShown(next.text);
}

void Notices::finishCurrent() {
    _bar->fadeOut();
}

bool Notices::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window) {
        if (event->type() == QEvent::Resize) {
            _bar->place();
        } else if (event->type() == QEvent::ChildAdded && _showing) {
            // Screens and sheets added later must not cover the notice.
            _bar->raise();
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace lunvik::ui
