// Typing into the kit's fields as a person does, for the screens' tests.
#pragma once

#include "platform/ui/text_area.h"
#include "platform/ui/text_field.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>

namespace lunvik::test {

// One key event per character with its text: keyClicks cannot send letters such as ş or ı.
inline void typeInto(ui::TextField* field, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field->lineEdit(), &press);
        QApplication::sendEvent(field->lineEdit(), &release);
    }
}

inline void typeInto(ui::TextArea* field, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field->editor(), &press);
        QApplication::sendEvent(field->editor(), &release);
    }
}

} // namespace lunvik::test
