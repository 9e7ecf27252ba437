#include "platform/ui/dialog.h"

#include "platform/ui/filled_button.h"
#include "platform/ui/text_button.h"
#include "platform/ui/theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <coroutine>
#include <memory>

namespace lunvik::ui {

namespace {

constexpr int kShadow = 24; // transparent margin the shadow is drawn in
constexpr double kRadius = 28.0;

// Dims the window under the dialog, follows its size, and takes the clicks meant for what is under
// it (the dialog is modal).
class Scrim : public QWidget {
public:
    explicit Scrim(QWidget* window) : QWidget(window) {
        setGeometry(window->rect());
        window->installEventFilter(this);
        raise();
        show();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Theme::withOpacity(Theme::scheme().scrim, 0.32));
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }
};

} // namespace

Dialog::Dialog(QWidget* parent)
    : QDialog(parent ? parent->window() : nullptr, Qt::Dialog | Qt::FramelessWindowHint),
      _title(new QLabel(this)), _content(new QVBoxLayout), _actions(new QHBoxLayout) {
    // Drawn inside its window, over a scrim, rather than as a window of its own: a translucent
    // top-level surround shows as a black box on a desktop without a compositor.
    if (parentWidget() != nullptr) {
        setWindowFlags(Qt::Widget);
        parentWidget()->installEventFilter(this);
    }
    setSizeGripEnabled(false);

    const ColorScheme& s = Theme::scheme();
    _title->setFont(Theme::font(TextStyle::HeadlineSmall));
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    QPalette titlePalette = _title->palette();
    titlePalette.setColor(QPalette::WindowText, s.onSurface);
    _title->setPalette(titlePalette);
    _title->setContentsMargins(0, 0, 0, 16);
    _title->hide();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kShadow + 24, kShadow + 24, kShadow + 24, kShadow + 24);
    outer->setSpacing(0);
    outer->setSizeConstraint(QLayout::SetMinAndMaxSize);
    outer->addWidget(_title);
    _content->setSpacing(8);
    outer->addLayout(_content);
    outer->addSpacing(24);
    _actions->setSpacing(8);
    _actions->addStretch(1);
    outer->addLayout(_actions);

    setMinimumWidth(280 + 2 * kShadow);
    setMaximumWidth(560 + 2 * kShadow);
}

Dialog::~Dialog() {
    // The scrim is a child of the parent window, not of the dialog, so it would outlive a dialog
    // destroyed while visible. If the window went first, the QPointer is already null and this
    // does nothing.
    delete _scrim;
}

void Dialog::setTitle(const QString& title) {
    _title->setText(title);
    _title->setVisible(!title.isEmpty());
    setWindowTitle(title);
}

QString Dialog::title() const {
    return _title->text();
}

TextButton* Dialog::addTextButton(const QString& text) {
    auto* button = new TextButton(text, this);
    addAction(button);
    return button;
}

FilledButton* Dialog::addFilledButton(const QString& text) {
    auto* button = new FilledButton(text, this);
    addAction(button);
    return button;
}

void Dialog::addAction(Button* button) {
    _actions->addWidget(button);
}

void Dialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // A soft shadow of elevation 3: stacked rings, a little lower than the card, whose opacity adds
    // up to about 0.2 at the card's edge and fades to nothing 16 px out.
    p.setPen(Qt::NoPen);
    const QColor shadow = Theme::withOpacity(Theme::scheme().shadow, 0.0125);
    p.setBrush(shadow);
    // The widest ring reaches 12 px above the card and 20 px below it, so it stays within the 24
    // px margin.
    for (int grow = 16; grow >= 1; --grow) {
        p.drawRoundedRect(card.adjusted(-grow, -grow + 4, grow, grow + 4), kRadius + grow, kRadius + grow);
    }
    // Painted last, to cover the part of the rings that lies under the card.
    p.setBrush(Theme::scheme().surfaceContainerHigh);
    p.drawRoundedRect(card, kRadius, kRadius);
}

void Dialog::showEvent(QShowEvent* event) {
    if (QWidget* window = parentWidget()) {
        if (!_scrim) {
            _scrim = new Scrim(window);
        }
        _focusReturn.emplace(this);
        adjustSize();
        centre();
        raise();
        // The keyboard goes to the first field (or button) inside.
        if (!isAncestorOf(QApplication::focusWidget())) {
            QWidget* first = nextInFocusChain();
            while (first != this && !(isAncestorOf(first) && (first->focusPolicy() & Qt::TabFocus))) {
                first = first->nextInFocusChain();
            }
            (first == this ? static_cast<QWidget*>(this) : first)->setFocus(Qt::OtherFocusReason);
        }
    }
    QDialog::showEvent(event);
}

void Dialog::hideEvent(QHideEvent* event) {
    delete _scrim;
    if (_focusReturn) {
        _focusReturn->restore();
        _focusReturn.reset();
    }
    QDialog::hideEvent(event);
}

void Dialog::centre() {
    if (QWidget* window = parentWidget()) {
        move(window->rect().center() - rect().center());
    }
}

bool Dialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        centre();
    }
    return QDialog::eventFilter(watched, event);
}

// A child widget is not resized by its own layout as a window is: content that grows (a field taking
// more lines) grows the card here.
bool Dialog::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::LayoutRequest && isVisible() && !isWindow()) {
        adjustSize();
        centre();
    }
    return handled;
}

// Tab and Shift+Tab stay among the dialog's own parts while it is open.
bool Dialog::focusNextPrevChild(bool next) {
    QWidget* at = QApplication::focusWidget();
    if (at == nullptr || !isAncestorOf(at)) {
        at = this;
    }
    QWidget* w = at;
    do {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (w != this && isAncestorOf(w) && w->isVisible() && w->isEnabled() &&
            (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    } while (w != at);
    return true;
}

} // namespace lunvik::ui

namespace lunvik::ui {

namespace {

// The awaiter owns this record and the signal handlers hold it weakly, so a handler that fires
// after the awaiter is gone does nothing.
struct FinishedWait {
    std::optional<int> result;
    bool resumed = false;
    std::coroutine_handle<> handle;
    QMetaObject::Connection finished;
    QMetaObject::Connection destroyed;

    // Takes effect once: a dialog that finishes and is then deleted sends both signals, and a
    // coroutine must not be resumed twice for one suspension.
    void resume() {
        if (resumed) {
            return;
        }
        resumed = true;
        QObject::disconnect(finished);
        QObject::disconnect(destroyed);
        // Posted to the application object, not the dialog, so the call still arrives after the
        // dialog is deleted.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [h = handle] { h.resume(); }, Qt::QueuedConnection);
    }
};

struct FinishedAwaiter {
    QPointer<QDialog> dialog;
    std::shared_ptr<FinishedWait> wait = std::make_shared<FinishedWait>();

    // A dialog that is already gone ends the wait at once, with nullopt.
    bool await_ready() const noexcept { return dialog.isNull(); }
    void await_suspend(std::coroutine_handle<> handle) {
        wait->handle = handle;
        std::weak_ptr<FinishedWait> weak = wait;
        wait->finished =
            QObject::connect(dialog, &QDialog::finished, QCoreApplication::instance(), [weak](int result) {
                if (auto w = weak.lock(); w && !w->resumed) {
                    // Stored before resuming, because await_resume reads it from the record; the
                    // destroyed path leaves it empty.
                    w->result = result;
                    w->resume();
                }
            });
        wait->destroyed = QObject::connect(dialog, &QObject::destroyed, QCoreApplication::instance(), [weak] {
            if (auto w = weak.lock()) {
                w->resume();
            }
        });
    }
    std::optional<int> await_resume() const { return wait->result; }
};

} // namespace

// Only a finished signal sent after this call counts. For a dialog that finished earlier, the wait
// lasts until it is destroyed and gives nullopt.
QCoro::Task<std::optional<int>> waitFinished(QDialog* dialog) {
    FinishedAwaiter awaiter{dialog};
    co_return co_await awaiter;
}

} // namespace lunvik::ui
