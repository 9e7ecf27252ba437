// Application-wide notices ("snack bars") at the bottom of one window: each shows over whatever
// screen is on top for its duration; notices that arrive together show one after another.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <deque>

class QWidget;

namespace lunvik::ui {

class SnackBar;

class Notices : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultDurationMs = 2000;

    // Attaches to window (the top-level widget); the object is owned by it.
    explicit Notices(QWidget* window);
    ~Notices() override;

    // The notices of the window that holds widget, or nullptr when it has none.
    [[nodiscard]] static Notices* of(const QWidget* widget);

    // The one entry point. An empty text is ignored; a duration of 0 or less is a mistake, warned
    // about, and replaced by kDefaultDurationMs so the notice is not lost.
    void showNotice(const QString& text, int durationMs = kDefaultDurationMs);

    [[nodiscard]] bool isShowing() const { return _showing; }
    // The text on screen, empty when none.
    [[nodiscard]] QString currentText() const;
    [[nodiscard]] int queuedCount() const { return static_cast<int>(_queue.size()); }
    [[nodiscard]] SnackBar* snackBar() const { return _bar; }

signals:
    void noticeShown(const QString& text);
    void noticeFinished(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Pending {
        QString text;
        int durationMs;
    };

    void showNext();
    void finishCurrent();

    QPointer<QWidget> _window;
    SnackBar* _bar = nullptr;
    std::deque<Pending> _queue;
    QTimer _timer;
    bool _showing = false;
};

} // namespace lunvik::ui
