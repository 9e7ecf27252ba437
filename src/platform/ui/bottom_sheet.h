// A modal bottom sheet: a panel that slides up from the bottom of the window over the top screen,
// as tall as its content. A click outside the panel or Escape closes it; so does the destruction of
// the widget it was opened from. It deletes itself after closing. The keyboard is on its first row
// while it is open (Up and Down walk the rows) and goes back where it was when it closes.
#pragma once

#include "platform/ui/focus_return.h"

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>
#include <vector>

class QVBoxLayout;

namespace lunvik::ui {

class ListTile;

class BottomSheet : public QWidget {
    Q_OBJECT
public:
    // anchor (required): the widget the sheet is opened from; the sheet covers its window.
    explicit BottomSheet(QWidget* anchor);

    [[nodiscard]] QVBoxLayout* contentLayout() const { return _content; }
    // A row of an icon and a title; connect to its clicked().
    ListTile* addAction(const QString& iconName, const QString& title);

    void open();
    // Slides the panel away, then emits closed() and deletes the sheet. Safe to call twice.
    void dismiss();
    [[nodiscard]] bool isOpen() const { return _state == State::Opening || _state == State::Open; }
    // The panel's place in the sheet's (= the window's) coordinates.
    [[nodiscard]] QRect panelGeometry() const;

signals:
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class State { Idle, Opening, Open, Closing, Closed };

    void layoutPanel();
    [[nodiscard]] int panelHeight() const;

    QWidget* _panel = nullptr;
    QVBoxLayout* _content = nullptr;
    QVariantAnimation _slide;
    double _progress = 0.0; // 0: hidden below the window; 1: fully up
    State _state = State::Idle;
    std::vector<ListTile*> _actions;
    std::optional<FocusReturn> _focusReturn;
};

} // namespace lunvik::ui
