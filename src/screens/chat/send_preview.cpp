#include "screens/chat/send_preview.h"

#include "platform/ui/dialog.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/icons.h"
#include "platform/ui/text_button.h"
#include "platform/ui/theme.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

namespace lunvik::screens {

namespace {

constexpr int kThumbnail = 96;
constexpr int kFileIcon = 40;
// More files than fit are scrolled, so the dialog stays inside the window.
constexpr int kListMaxHeight = 320;

// A small picture of the image, read at about the size shown (a large photo is not decoded whole).
QPixmap thumbnail(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid()) {
        reader.setScaledSize(size.scaled(kThumbnail, kThumbnail, Qt::KeepAspectRatio));
    }
    return QPixmap::fromImage(reader.read());
}

QWidget* fileRow(const QString& path, bool image, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    auto* picture = new QLabel(row);
    const QPixmap small = image ? thumbnail(path) : QPixmap();
    if (!small.isNull()) {
        picture->setPixmap(small);
    } else {
        QPixmap icon(kFileIcon, kFileIcon);
        icon.fill(Qt::transparent);
        QPainter p(&icon);
        ui::paintIcon(p, QRectF(icon.rect()), u"insert_drive_file", ui::Theme::scheme().onSurfaceVariant,
                      kFileIcon);
        p.end();
        picture->setPixmap(icon);
    }
    picture->setAccessibleName(image ? QStringLiteral("Resim") : QStringLiteral("Dosya"));
    layout->addWidget(picture, 0, Qt::AlignVCenter);
    const QFileInfo info(path);
    auto* text = new QLabel(info.fileName() + QLatin1Char('\n') + formatFileSize(info.size()), row);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text, 1, Qt::AlignVCenter);
    row->setObjectName(QStringLiteral("sendPreviewRow"));
    return row;
}

} // namespace

QString formatFileSize(qint64 bytes) {
    const QLocale turkish(QLocale::Turkish, QLocale::Turkey);
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes < 1024 * 1024) {
        return QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
    }
    return QStringLiteral("%1 MB").arg(
        turkish.toString(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1));
}

QCoro::Task<bool> confirmSend(QPointer<QWidget> place, QStringList paths) {
    if (!place || paths.isEmpty()) {
        co_return false;
    }
    auto* dialog = new ui::Dialog(place);
    auto* list = new QWidget(dialog);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    const QMimeDatabase types;
    for (const QString& path : paths) {
        rows->addWidget(
            fileRow(path, types.mimeTypeForFile(path).name().startsWith(QLatin1String("image/")), list));
    }
    auto* scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    scroll->setMinimumHeight(std::min(kListMaxHeight, list->sizeHint().height()));
    scroll->setMaximumHeight(kListMaxHeight);
    dialog->contentLayout()->addWidget(scroll);
    ui::Button* cancel = dialog->addTextButton(QStringLiteral("İptal"));
    ui::Button* send = dialog->addFilledButton(QStringLiteral("Gönder"));
    QObject::connect(cancel, &QAbstractButton::clicked, dialog, &QDialog::reject);
    QObject::connect(send, &QAbstractButton::clicked, dialog, &QDialog::accept);
    dialog->open();
    send->setFocus(Qt::OtherFocusReason);

    const QPointer<ui::Dialog> shown = dialog;
    const std::optional<int> result = co_await ui::waitFinished(dialog);
    delete shown.data();
    co_return place&& result == QDialog::Accepted;
}

} // namespace lunvik::screens
