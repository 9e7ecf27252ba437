/*
 * Shows the two actions on a message and carries them out as coroutines: a click in the sheet
 * spawns one, which awaits the database write and, for an edit, the dialog before it.
 */
#include "screens/chat/message_actions.h"

#include "cloud/layout.h"
#include "platform/ui/bottom_sheet.h"
#include "platform/ui/dialog.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/list_tile.h"
#include "platform/ui/text_button.h"
#include "platform/ui/text_field.h"
#include "platform/ui/uncaught_errors.h"

#include <QLineEdit>
#include <QVBoxLayout>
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

QCoro::Task<> editMessage(QPointer<QWidget> place, cloud::DocumentReference message, QString text) {
    if (!place) {
        co_return;
    }
    auto* dialog = new ui::Dialog(place);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setTitle(QStringLiteral("Mesajı düzenle"));
    auto* field = new ui::TextField(dialog);
    field->setText(text);
    dialog->contentLayout()->addWidget(field);
    ui::Button* cancel = dialog->addTextButton(QStringLiteral("İptal"));
    ui::Button* save = dialog->addFilledButton(QStringLiteral("Kaydet"));
    // What "Kaydet" closed the dialog with; nothing for every other way of closing it.
    auto saved = std::make_shared<std::optional<QString>>();
    QObject::connect(cancel, &QAbstractButton::clicked, dialog, &QDialog::reject);
    // The text is copied out before accept(), because WA_DeleteOnClose destroys the dialog and its
    // field after closing. The shared pointer keeps the copy for the coroutine, which resumes
    // later.
    QObject::connect(save, &QAbstractButton::clicked, dialog, [dialog, field, saved] {
        *saved = field->text().trimmed();
        dialog->accept();
    });
    dialog->open();
    field->lineEdit()->setFocus();

    const std::optional<int> result = co_await ui::waitFinished(dialog);
    // An empty text still counts as saved: a field of blanks trims to an empty string, which has a
    // value and is written.
    if (!result || !saved->has_value()) {
        co_return;
    }
    cloud::Fields fields{{"text", core::Value(saved->value().toStdString())}};
    co_await message.update(std::move(fields));
}

} // namespace lunvik::screens
