#include "platform/ui/navigator.h"

#include "platform/ui/focus_return.h"

#include <QKeySequence>
#include <QMouseEvent>
#include <QShortcut>
#include <QStackedLayout>
#include <algorithm>

namespace lunvik::ui {

Navigator::Navigator(QWidget* parent) : QWidget(parent), _layout(new QStackedLayout(this)) {
    _layout->setContentsMargins(0, 0, 0, 0);
    // The desktop's back gestures: Alt+Left (and the Back key of some keyboards).
    for (const QKeySequence& keys : {QKeySequence(QKeySequence::Back), QKeySequence(Qt::Key_Back)}) {
        auto* shortcut = new QShortcut(keys, this);
        // Works while the focus is on the navigator or inside it, so it doesn't take the keys from
        // the rest of the window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { pop(); });
    }
}

Navigator::~Navigator() {
    // Children (screens, and popped ones awaiting deletion) die after _screens; their destroyed
    // signal must not reach the half-destroyed navigator.
    for (QObject* child : children()) {
        disconnect(child, &QObject::destroyed, this, nullptr);
    }
}

Navigator* Navigator::of(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (auto* nav = qobject_cast<Navigator*>(const_cast<QWidget*>(w))) {
            return nav;
        }
    }
    if (widget == nullptr) {
        return nullptr;
    }
    // Reached when no ancestor, nor the widget itself, is a navigator.
    return widget->window()->findChild<Navigator*>();
}

void Navigator::push(QWidget* screen) {
    Q_ASSERT(screen != nullptr && indexOf(screen) < 0);
    adopt(screen);
    _screens.push_back(screen);
    showTop();
    emit stackChanged();
}

void Navigator::replace(QWidget* screen) {
    Q_ASSERT(screen != nullptr && indexOf(screen) < 0);
    if (_screens.empty()) {
        push(screen);
        return;
    }
    QWidget* old = _screens.back();
    adopt(screen);
    // Overwrites the top entry in place, so the depth stays the same. The new screen is current
    // before the old one leaves the layout, which therefore never has to choose another to show.
    _screens.back() = screen;
    showTop();
    discard(old);
    emit stackChanged();
}

bool Navigator::pop() {
    if (!canPop()) {
        return false;
    }
    QWidget* old = _screens.back();
    _screens.pop_back();
    showTop();
    discard(old);
    emit stackChanged();
    return true;
}

void Navigator::popToRoot() {
    if (!canPop()) {
        return;
    }
    // Copied before resize drops the pointers. With 4 screens, 3 are discarded but stackChanged is
    // emitted once.
    std::vector<QWidget*> above(_screens.begin() + 1, _screens.end());
    _screens.resize(1);
    showTop();
    for (QWidget* screen : above) {
        discard(screen);
    }
    emit stackChanged();
}

QWidget* Navigator::top() const {
    return _screens.empty() ? nullptr : _screens.back();
}

int Navigator::indexOf(const QWidget* screen) const {
    const auto it = std::find(_screens.begin(), _screens.end(), screen);
    return it == _screens.end() ? -1 : static_cast<int>(it - _screens.begin());
}

QWidget* Navigator::screenOf(const QWidget* widget) const {
    for (const QWidget* w = widget; w != nullptr && w != this; w = w->parentWidget()) {
        // A popped screen remains a child of the navigator until it is deleted, so being a child
        // isn't enough; indexOf rules it out.
        if (w->parentWidget() == this && indexOf(w) >= 0) {
            return const_cast<QWidget*>(w);
        }
    }
    return nullptr;
}

void Navigator::mouseReleaseEvent(QMouseEvent* event) {
    // With nothing to pop, the event goes on to the base class, which leaves it for the parent
    // widget.
    if (event->button() == Qt::BackButton && pop()) {
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void Navigator::adopt(QWidget* screen) {
    _layout->addWidget(screen);
    // A screen deleted by someone else leaves the stack instead of dangling on it.
    connect(screen, &QObject::destroyed, this, [this](QObject* gone) {
        // The object is being destroyed, so its pointer is only compared. Discarded screens have
        // already left _screens and aren't found, so their deletion emits no second stackChanged.
        const auto it = std::find(_screens.begin(), _screens.end(), gone);
        if (it != _screens.end()) {
            _screens.erase(it);
            showTop();
            emit stackChanged();
        }
    });
}

// The screen must be off _screens already. Deletion waits for the event loop because pop() may be
// running inside one of the screen's own handlers; until then it is still a child of the
// navigator, hence the hide.
void Navigator::discard(QWidget* screen) {
    _layout->removeWidget(screen);
    screen->hide();
    screen->deleteLater();
}

void Navigator::showTop() {
    if (QWidget* screen = top()) {
        _layout->setCurrentWidget(screen);
        // The screen's content takes the keyboard; left to Qt it lands on the title bar.
        focusContent(screen);
    }
}

} // namespace lunvik::ui
