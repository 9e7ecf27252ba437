#include "platform/ui/image_viewer.h"

#include "platform/ui/icon_button.h"
#include "platform/ui/uncaught_errors.h"

#include <QFileDialog>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardPaths>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace lunvik::ui {

namespace {

Q_LOGGING_CATEGORY(lcViewer, "lunvik.images")

constexpr double kMaxZoom = 16.0;
constexpr double kWheelStep = 1.25; // per notch
constexpr int kMargin = 24;

} // namespace

ImageViewer* ImageViewer::open(QWidget* window, const QImage& image, const QString& name) {
    QWidget* top = window ? window->window() : nullptr;
    auto* viewer = new ImageViewer(top, image, name);
    viewer->_focusReturn.emplace(viewer);
    viewer->setGeometry(top ? top->rect() : QRect(QPoint(), image.size()));
    viewer->show();
    viewer->raise();
    viewer->setFocus(Qt::PopupFocusReason);
    return viewer;
}

ImageViewer::ImageViewer(QWidget* window, const QImage& image, const QString& name)
    : QWidget(window), _image(image), _name(name) {
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Resim"));
    _save = new IconButton(QStringLiteral("file_download"), QStringLiteral("Kaydet"), this);
    _close = new IconButton(QStringLiteral("close"), QStringLiteral("Kapat"), this);
    for (IconButton* b : {_save, _close}) {
        b->setIconColor(Qt::white);
    }
    connect(_save, &QAbstractButton::clicked, this, [this] { askWhereToSave(); });
    connect(_close, &QAbstractButton::clicked, this, &QWidget::close);
    if (window) {
        window->installEventFilter(this); // follows the window's size
    }
}

// Qt does not resize a child that is in no layout, so the parent's resize is copied here. The
// event is passed on and the parent still handles it.
bool ImageViewer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return QWidget::eventFilter(watched, event);
}

// A 2000 by 1000 image in a 1048 by 848 widget has 1000 by 800 of room, so the scale is the least
// of 1.0, 0.5 and 0.8. The room is kept at 1 or more for widgets narrower than the margins, and a
// null image returns early because its size would be a zero divisor.
double ImageViewer::fitScale() const {
    if (_image.isNull()) {
        return 1.0;
    }
    const QSizeF room(std::max(1, width() - 2 * kMargin), std::max(1, height() - 2 * kMargin));
    return std::min({1.0, room.width() / _image.width(), room.height() / _image.height()});
}

QRectF ImageViewer::imageRect() const {
    const double scale = fitScale() * _zoom;
    const QSizeF size(_image.width() * scale, _image.height() * scale);
    const QPointF centre = QRectF(rect()).center() + _offset;
    return {centre - QPointF(size.width() / 2, size.height() / 2), size};
}

void ImageViewer::zoomAt(double factor, QPointF at) {
    const double next = std::clamp(_zoom * factor, 1.0, kMaxZoom);
    if (next == _zoom) {
        return;
    }
    // The point under the pointer stays under it.
    const QPointF centre = QRectF(rect()).center() + _offset;
    // A point at distance d from the centre moves to d times next / _zoom, and the centre is
    // shifted by the difference. With the centre at 500, the pointer at 600 and zoom going from 1
    // to 1.25, the offset changes by -25: the centre is at 475 and the point, now 125 away, is
    // still at 600.
    _offset += (at - centre) * (1.0 - next / _zoom);
    _zoom = next;
    // Dragging is refused at zoom 1, so an offset left over here could not be dragged away.
    if (_zoom == 1.0) {
        _offset = {};
    }
    update();
}

bool ImageViewer::saveTo(const QString& path) const {
    QImageWriter writer(path);
    if (writer.format().isEmpty()) {
        writer.setFormat("png");
    }
    if (!writer.write(_image)) {
        qCWarning(lcViewer).noquote() << "Could not save the image:" << writer.errorString();
        return false;
    }
    return true;
}

void ImageViewer::askWhereToSave() {
    auto* dialog = new QFileDialog(this, QStringLiteral("Resmi kaydet"),
                                   QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.webp *.gif *.tif *.tiff)"),
                            QStringLiteral("All Files (*.*)")});
    dialog->setDefaultSuffix(QStringLiteral("png"));
    dialog->selectFile(_name.isEmpty() ? QStringLiteral("resim.png") : _name);
    // Runs after askWhereToSave() has returned, since open() does not wait. A cancelled dialog
    // emits nothing; a failed write is reported and also signalled with ok false.
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result != QDialog::Accepted || chosen.isEmpty()) {
            return;
        }
        const QString path = chosen.front();
        const bool ok = saveTo(path);
        if (!ok) {
            reportUncaught(std::runtime_error("the image could not be written to " + path.toStdString()));
        }
        emit saved(path, ok);
    });
    dialog->open();
}

void ImageViewer::placeButtons() {
    const QSize s = _close->sizeHint();
    // Placed from the right edge inwards, both with the close button's size. At a width of 800 and
    // a hint of 40, close lands at x 752 and save at 708.
    _close->setGeometry(width() - 8 - s.width(), 8, s.width(), s.height());
    _save->setGeometry(_close->x() - 4 - s.width(), 8, s.width(), s.height());
}

void ImageViewer::resizeEvent(QResizeEvent*) {
    placeButtons();
}

void ImageViewer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 220));
    // Solid under its own buttons: the title bar's buttons below them must not show through.
    p.fillRect(QRect(0, 0, width(), _close->geometry().bottom() + 8), Qt::black);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(imageRect(), _image);
}

void ImageViewer::wheelEvent(QWheelEvent* event) {
    const int notches = event->angleDelta().y();
    if (notches == 0) {
        event->ignore();
        return;
    }
    // One wheel notch is 120 units, and the fraction goes into the exponent so that small steps
    // add up to the same zoom as whole ones: 120 gives 1.25, -120 gives 0.8.
    zoomAt(std::pow(kWheelStep, notches / 120.0), event->position());
    event->accept();
}

void ImageViewer::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        close();
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoomAt(kWheelStep, QRectF(rect()).center());
        break;
    case Qt::Key_Minus:
        zoomAt(1.0 / kWheelStep, QRectF(rect()).center());
        break;
    default:
        if (event->matches(QKeySequence::Save)) {
            askWhereToSave();
            break;
        }
        QWidget::keyPressEvent(event);
        // Returns without accepting, so the base class's decision on the event stands and an
        // unused key can go on to the parent.
        return;
    }
    event->accept();
}

void ImageViewer::closeEvent(QCloseEvent* event) {
    if (_focusReturn) {
        _focusReturn->restore();
    }
    QWidget::closeEvent(event);
}

void ImageViewer::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _dragging = true;
        _dragged = false;
        _dragFrom = event->position();
    }
    event->accept();
}

void ImageViewer::mouseMoveEvent(QMouseEvent* event) {
    if (_dragging && _zoom > 1.0) {
        const QPointF moved = event->position() - _dragFrom;
        if (moved.manhattanLength() > 2) {
            _dragged = true;
        }
        _offset += moved;
        // The start point follows the pointer, so each event adds only its own movement to the
        // offset.
        _dragFrom = event->position();
        update();
    }
    event->accept();
}

void ImageViewer::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && _dragging) {
        _dragging = false;
        // A click beside the image closes, as on the backdrop of a dialog.
        if (!_dragged && !imageRect().contains(event->position())) {
            close();
            return;
        }
    }
    event->accept();
}

} // namespace lunvik::ui
