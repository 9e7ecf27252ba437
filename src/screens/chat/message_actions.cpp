#include "screens/chat/message_actions.h"

#include "cloud/layout.h"
#include "platform/ui/bottom_sheet.h"
#include "platform/ui/dialog.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/image_viewer.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/list_view.h"
#include "platform/ui/text_area.h"
#include "platform/ui/text_button.h"
#include "platform/ui/theme.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/chat/chat_page_state.h"
#include "screens/chat/message_list.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

namespace lunvik::screens {

ui::BottomSheet* openMessageActions(QWidget* place, cloud::DocumentReference message, QString text) {
    auto* sheet = new ui::BottomSheet(place);
    ui::ListTile* edit = sheet->addAction(QStringLiteral("edit"), QStringLiteral("Düzenle"));
    ui::ListTile* remove = sheet->addAction(QStringLiteral("delete"), QStringLiteral("Sil"));
    // The click comes later than this call, so the handler keeps a weak pointer, which
    // editMessage() checks before it builds a dialog on the widget.
    QPointer<QWidget> where = place;
    QObject::connect(edit, &QAbstractButton::clicked, sheet, [sheet, where, message, text] {
        sheet->dismiss();
        ui::spawn(editMessage(where, message, text));
    });
    QObject::connect(remove, &QAbstractButton::clicked, sheet,
                     [sheet, message] { ui::spawn(deleteMessage(sheet, message)); });
    sheet->open();
    return sheet;
}

// The sheet stays open while the removal runs and may be gone by its end, hence the weak pointer.
// If the await throws, dismiss() is not reached.
QCoro::Task<> deleteMessage(QPointer<ui::BottomSheet> sheet, cloud::DocumentReference message) {
    co_await message.remove();
    if (sheet) {
        sheet->dismiss();
    }
}

namespace {
// Space the dialog keeps from the window's edges, what its card takes beside the field (shadow and
// padding), and what the field takes beside its text.
constexpr int kDialogMargin = 24;
constexpr int kDialogChrome = 2 * (24 + 24);
constexpr int kFieldPadding = 40;
} // namespace

QCoro::Task<> editMessage(QPointer<QWidget> place, cloud::DocumentReference message, QString text) {
    if (!place) {
        co_return;
    }
    auto* dialog = new ui::Dialog(place);
    dialog->setTitle(QStringLiteral("Mesajı düzenle"));
    // Lines as the message has them; Shift+Enter adds one, as in the composer, and Enter does
    // nothing. As wide as the text's longest line needs, up to the window's width.
    auto* field = new ui::TextArea(dialog);
    field->setMaxLines(10);
    field->setText(text);
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        widest = std::max(widest, field->editor()->fontMetrics().horizontalAdvance(line));
    }
    const int room = std::max(0, place->window()->width() - 2 * kDialogMargin);
    dialog->setMaximumWidth(std::max(dialog->minimumWidth(), room));
    field->setMinimumWidth(std::min(widest + kFieldPadding, room - kDialogChrome));
    dialog->contentLayout()->addWidget(field);
    ui::Button* cancel = dialog->addTextButton(QStringLiteral("İptal"));
    ui::Button* save = dialog->addFilledButton(QStringLiteral("Kaydet"));
    // What "Kaydet" closed the dialog with; nothing for every other way of closing it.
    auto saved = std::make_shared<std::optional<QString>>();
    QObject::connect(cancel, &QAbstractButton::clicked, dialog, &QDialog::reject);
    QObject::connect(save, &QAbstractButton::clicked, dialog, [dialog, field, saved] {
        *saved = field->text().trimmed();
        dialog->accept();
    });
    dialog->open();
    // Measured again at the width it has now that the dialog is laid out: its lines wrap there.
    field->setText(text);
    field->setFocus(Qt::OtherFocusReason);

    const QPointer<ui::Dialog> shown = dialog;
    const std::optional<int> result = co_await ui::waitFinished(dialog);
    delete shown.data(); // closed: it belongs to this edit only
    if (!result || !saved->has_value()) {
        co_return;
    }
    cloud::Fields fields = cloud::MessageDocument::textEdit(saved->value());
    co_await message.update(std::move(fields));
}

// Other people's messages open no sheet: their menu copies.
void openCopyMenu(ui::ListView* list, MessageList& messages, int index, QPoint rowPos) {
    QString text = messages.selectionRow() == index ? messages.selectedText() : QString();
    if (text.isEmpty()) {
        text = messages.copyableText(index);
    }
    auto* menu = new QMenu(list);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // A surface of its own with an outline: over a grey bubble a grey menu without one disappears,
    // and a shadow needs a compositor.
    const ui::ColorScheme& s = ui::Theme::scheme();
    menu->setStyleSheet(
        QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
                       " padding: 4px 0; }"
                       "QMenu::item { padding: 8px 24px; }"
                       "QMenu::item:selected { background: %4; }"
                       "QMenu::item:disabled { color: %5; }")
            .arg(s.surfaceContainer.name(), s.onSurface.name(), s.outline.name(),
                 ui::Theme::withOpacity(s.onSurface, 0.08).name(QColor::HexArgb),
                 ui::Theme::withOpacity(s.onSurface, 0.38).name(QColor::HexArgb)));
    QAction* copy = menu->addAction(QStringLiteral("Kopyala"));
    copy->setEnabled(!text.isEmpty());
    QObject::connect(copy, &QAction::triggered, menu,
                     [text] { QGuiApplication::clipboard()->setText(text); });
    const QRect row = list->rowRect(index);
    menu->popup(list->viewport()->mapToGlobal(row.topLeft() + rowPos));
}

ui::Dialog* openFullText(QWidget* place, const QString& text) {
    auto* dialog = new ui::Dialog(place);
    QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    auto* view = new QPlainTextEdit(dialog);
    view->setReadOnly(true);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setPlainText(text);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    const QWidget* window = place->window();
    dialog->setMaximumWidth(std::max(dialog->minimumWidth(), window->width() - 2 * kDialogMargin));
    view->setMinimumSize(std::max(0, window->width() - 2 * kDialogMargin - kDialogChrome),
                         std::max(120, window->height() / 2));
    dialog->contentLayout()->addWidget(view);
    ui::Button* close = dialog->addTextButton(QStringLiteral("Kapat"));
    QObject::connect(close, &QAbstractButton::clicked, dialog, &QDialog::accept);
    dialog->open();
    view->setFocus(Qt::OtherFocusReason);
    return dialog;
}

void openWebLink(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        QDesktopServices::openUrl(url);
    }
}

// ---- a row's clicks and menus ----

void ChatPageState::_openActions(int index, QPoint rowPos) {
    if (index < 0 || index >= _messages->count()) {
        return;
    }
    const BubbleLayout& layout = _messages->layoutAt(index);
    if (!layout.bubble.contains(rowPos)) {
        return;
    }
    if (!layout.mine) {
        openCopyMenu(_list, *_messages, index, rowPos);
        return;
    }
    const core::Document& message = _messages->at(index);
    const QString text = cloud::MessageDocument::read(*message.data).text.value_or(QString());
    openMessageActions(_list, _messageRef(message.id), text);
}

void ChatPageState::_openFileLink(int index, QPoint rowPos) {
    if (index < 0 || index >= _messages->count() || _messages->hasSelection()) {
        return; // a drag that selected text is no click
    }
    const BubbleLayout& layout = _messages->layoutAt(index);
    if (layout.hasMore && layout.more.rect.contains(rowPos)) {
        openFullText(_list,
                     cloud::MessageDocument::read(*_messages->at(index).data).text.value_or(QString()));
    } else if (const BubbleLink* link = layout.linkAt(rowPos)) {
        openWebLink(QUrl(link->link.url));
    } else if (layout.hasFile && layout.fileRow.contains(rowPos)) {
        openWebLink(QUrl(layout.fileUrl, QUrl::StrictMode));
    } else if (layout.hasImage && layout.image.contains(rowPos)) {
        const QImage image = _messages->loadedImage(layout.imageUrl);
        if (!image.isNull()) {
            ui::ImageViewer::open(q, image, _messages->imageSaveName(layout.imageUrl));
        }
    }
}

} // namespace lunvik::screens
