// The notice strip Notices shows at the bottom of a window: one line of text on the inverse
// surface, fading in and out.
#pragma once

#include <QVariantAnimation>
#include <QWidget>

namespace lunvik::ui {

class SnackBar : public QWidget {
    Q_OBJECT
public:
    explicit SnackBar(QWidget* window);

    void setText(const QString& text);
    [[nodiscard]] const QString& text() const { return _text; }
    // Fades in (or out, then hides); fadedOut() follows the latter.
    void fadeIn();
    void fadeOut();
    // Places the bar at the bottom of its window, above the shown screen's navigation bar.
    void place();

    [[nodiscard]] QSize sizeHint() const override;

signals:
    void fadedOut();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _text;
    double _opacity = 0.0;
    QVariantAnimation _fade;
};

} // namespace lunvik::ui
