// The navigation stack: screens are widgets, the top one is shown. The navigator owns its screens
// and deletes (deleteLater) the ones popped or replaced.
#pragma once

#include <QWidget>
#include <vector>

class QStackedLayout;

namespace lunvik::ui {

class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // The navigator that holds `widget` (an ancestor), else the first one in its window (for
    // sheets and notices, which live on the window above the screens); nullptr if there is none.
    [[nodiscard]] static Navigator* of(const QWidget* widget);

    // Puts screen on top; the back action of screen returns to the one below.
    void push(QWidget* screen);
    // Swaps the top screen for screen (pushes when empty); there is no way back to the old one.
    void replace(QWidget* screen);
    // Removes the top screen unless it is the only one; false when nothing was popped.
    bool pop();
    // Pops everything above the bottom screen.
    void popToRoot();

    [[nodiscard]] QWidget* top() const;
    [[nodiscard]] int depth() const { return static_cast<int>(_screens.size()); }
    [[nodiscard]] bool canPop() const { return _screens.size() > 1; }
    // The position of screen on the stack (0 at the bottom), -1 when it is not on it.
    [[nodiscard]] int indexOf(const QWidget* screen) const;
    // The screen on the stack that contains widget, or nullptr.
    [[nodiscard]] QWidget* screenOf(const QWidget* widget) const;

signals:
    void stackChanged();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void adopt(QWidget* screen);
    void discard(QWidget* screen);
    void showTop();

    QStackedLayout* _layout = nullptr;
    std::vector<QWidget*> _screens;
};

} // namespace lunvik::ui
