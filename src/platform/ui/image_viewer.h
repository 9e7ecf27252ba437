// An image shown large over the whole window: fitted to it at first, the wheel zooms around the
// pointer, a drag moves a zoomed image, Esc (or the close button, or a click beside the image)
// closes it, and a button saves it to a file chosen in a save dialog.
#pragma once

#include "platform/ui/focus_return.h"

#include <QImage>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <optional>

class QFileDialog;

namespace lunvik::ui {

class IconButton;

class ImageViewer : public QWidget {
    Q_OBJECT
public:
    // Covers `window` (its top-level widget) and takes the keyboard focus; deletes itself on close.
    // name is the file name the save dialog suggests.
    static ImageViewer* open(QWidget* window, const QImage& image, const QString& name);

    [[nodiscard]] const QImage& image() const { return _image; }
    // 1: fitted to the window (never enlarged past the image's own size); more is closer.
    [[nodiscard]] double zoom() const { return _zoom; }
    // Where the image is drawn, in this widget.
    [[nodiscard]] QRectF imageRect() const;
    [[nodiscard]] IconButton* saveButton() const { return _save; }
    // The file name the save dialog proposes.
    [[nodiscard]] const QString& name() const { return _name; }
    [[nodiscard]] IconButton* closeButton() const { return _close; }
    // Writes the image; false (and nothing written) when the file cannot be.
    bool saveTo(const QString& path) const;

signals:
    // After a save asked for with the button: the path, and whether it was written.
    void saved(const QString& path, bool ok);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    ImageViewer(QWidget* window, const QImage& image, const QString& name);
    [[nodiscard]] double fitScale() const;
    void zoomAt(double factor, QPointF at);
    void askWhereToSave();
    void placeButtons();

    QImage _image;
    QString _name;
    double _zoom = 1.0;
    QPointF _offset; // of the image's centre from the widget's centre
    bool _dragging = false;
    bool _dragged = false;
    QPointF _dragFrom;
    IconButton* _save = nullptr;
    IconButton* _close = nullptr;
    std::optional<FocusReturn> _focusReturn;
};

} // namespace lunvik::ui
