// The Material navigation bar at the bottom of a screen: destinations of an icon and a label, one of
// them selected (a pill behind its icon).
#pragma once

#include "platform/ui/keyboard_focus.h"

#include <QString>
#include <QWidget>
#include <vector>

namespace lunvik::ui {

class BottomNavigationBar : public KeyboardFocus<QWidget> {
    Q_OBJECT
public:
    explicit BottomNavigationBar(QWidget* parent = nullptr);

    // Appends a destination and returns its index; the first one added is selected.
    int addDestination(const QString& iconName, const QString& label);
    [[nodiscard]] int count() const { return static_cast<int>(_destinations.size()); }
    [[nodiscard]] QString label(int index) const;

    [[nodiscard]] int currentIndex() const { return _current; }
    // Marks index selected (no destinationSelected); out-of-range indexes are ignored.
    void setCurrentIndex(int index);
    // Where destination index is drawn and can be clicked.
    [[nodiscard]] QRect destinationRect(int index) const;
    // Selects index as a click on it does (for screen readers' press action).
    void choose(int index) { select(index, true); }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

signals:
    // The user picked index (by click or keyboard); the bar has selected it already.
    void destinationSelected(int index);
    void currentChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Destination {
        QString icon;
        QString label;
    };

    [[nodiscard]] int indexAt(const QPoint& pos) const;
    void select(int index, bool byUser);

    std::vector<Destination> _destinations;
    int _current = -1;
    int _hovered = -1;
    int _pressed = -1;
};

} // namespace lunvik::ui
