// The Material indeterminate circular progress indicator, centred in whatever space it is given.
// It animates only while visible.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace lunvik::ui {

class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(QWidget* parent = nullptr);

    // Diameter of the circle (default 40; the stroke is 4).
    void setDiameter(int diameter);
    [[nodiscard]] bool isAnimating() const { return _timer.isActive(); }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer _timer;
    QElapsedTimer _clock;
    int _diameter = 40;
};

} // namespace lunvik::ui
