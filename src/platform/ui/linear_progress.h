// The Material determinate linear progress indicator: a thin track with the done part in the
// primary colour.
#pragma once

#include <QWidget>

namespace lunvik::ui {

class LinearProgress : public QWidget {
    Q_OBJECT
public:
    explicit LinearProgress(QWidget* parent = nullptr);

    // 0..1; outside it is clamped.
    void setValue(double value);
    [[nodiscard]] double value() const { return _value; }

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _value = 0.0;
};

} // namespace lunvik::ui
