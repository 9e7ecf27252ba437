#include "platform/ui/text_area.h"

#include "platform/ui/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

namespace lunvik::ui {

namespace {

constexpr int kMinHeight = 48; // as a dense text field, so a one-line composer looks the same
constexpr int kPadSides = 16;
constexpr int kPadEnds = 12;

QList<QUrl> localFiles(const QMimeData* data) {
    QList<QUrl> files;
    if (data == nullptr || !data->hasUrls()) {
        return files;
    }
    // Only local files are kept: two files and a web link give the two files, and a web link alone
    // gives an empty list.
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            files.push_back(url);
        }
    }
    return files;
}

} // namespace

// Hands images and files on, and takes everything else as plain text.
class TextArea::Editor : public QPlainTextEdit {
public:
    explicit Editor(TextArea* owner) : QPlainTextEdit(owner), _owner(owner) {}

protected:
    // The base class accepts text only, so without this override a paste or drop of a bare image
    // would be refused before insertFromMimeData() is reached.
    bool canInsertFromMimeData(const QMimeData* source) const override {
        return !localFiles(source).isEmpty() || source->hasImage() ||
               QPlainTextEdit::canInsertFromMimeData(source);
    }
    void insertFromMimeData(const QMimeData* source) override {
        // Files come first because data copied from a file manager can also carry text or an
        // image. One local file is enough to end here, and nothing is inserted.
        if (const QList<QUrl> files = localFiles(source); !files.isEmpty()) {
            emit _owner->filesPasted(files);
            return;
        }
        if (source->hasImage()) {
            const QImage image = qvariant_cast<QImage>(source->imageData());
            // Data may announce an image that does not decode; it then falls through to its text,
            // if it has any.
            if (!image.isNull()) {
                emit _owner->imagePasted(image);
                return;
            }
        }
        if (source->hasText()) {
            insertPlainText(source->text());
        }
    }

private:
    TextArea* _owner;
};

TextArea::TextArea(QWidget* parent) : QWidget(parent), _edit(new Editor(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusProxy(_edit);
    setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_Hover);

    _edit->setFont(Theme::font(TextStyle::BodyLarge));
    _edit->setFrameShape(QFrame::NoFrame);
    _edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _edit->setTabChangesFocus(true);
    // heightForLines() counts text lines and kPadEnds only. A document margin would take room it
    // does not know of, and a single line would already scroll.
    _edit->document()->setDocumentMargin(0);
    _edit->installEventFilter(this);
    const ColorScheme& s = Theme::scheme();
    QPalette palette = _edit->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, s.onSurface);
    palette.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
    palette.setColor(QPalette::Highlight, Theme::withOpacity(s.primary, 0.3));
    palette.setColor(QPalette::HighlightedText, s.onSurface);
    _edit->setPalette(palette);
    _edit->viewport()->setAutoFillBackground(false);
    _edit->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; }"));

    // The height is fitted before the signal goes out, so whoever receives it sees the field at
    // its new size. setText() comes through here as well as typing.
    connect(_edit, &QPlainTextEdit::textChanged, this, [this] {
        fitHeight();
        emit textChanged(text());
    });
    _shownHeight = heightForLines(1);
}

void TextArea::setHint(const QString& hint) {
    _hint = hint;
    _edit->setPlaceholderText(hint);
    // Qt repaints only when the hint starts or stops showing, not when an empty field's hint
    // changes.
    _edit->viewport()->update();
    // What a screen reader says for the field.
    _edit->setAccessibleName(hint);
}

void TextArea::setText(const QString& text) {
    // This replaces the whole document, which clears the undo history and puts the cursor at the
    // start, hence the move to the end.
    _edit->setPlainText(text);
    _edit->moveCursor(QTextCursor::End);
}

QString TextArea::text() const {
    return _edit->toPlainText();
}

void TextArea::setMaxLines(int lines) {
    _maxLines = std::max(1, lines);
    fitHeight();
}

int TextArea::lineCount() const {
    int lines = 0;
    for (QTextBlock block = _edit->document()->begin(); block.isValid(); block = block.next()) {
        // A block that has not been laid out yet reports 0 lines and an empty one still takes up a
        // row, so each block counts as at least 1.
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    }
    return std::max(1, lines);
}

int TextArea::heightForLines(int lines) const {
    // The first lines as laid out (a line in a fallback font may be taller); lines not laid out
    // yet count one line spacing each.
    const int spacing = QFontMetrics(_edit->font()).lineSpacing();
    double text = 0;
    int counted = 0;
    for (QTextBlock block = _edit->document()->begin(); block.isValid() && counted < lines;
         block = block.next()) {
        const QTextLayout* layout = block.layout();
        const int blockLines = layout ? layout->lineCount() : 0;
        if (blockLines == 0) {
            text += spacing;
            ++counted;
        }
        for (int i = 0; i < blockLines && counted < lines; ++i, ++counted) {
            text += layout->lineAt(i).height();
        }
    }
    text += (lines - counted) * spacing;
    // QPlainTextEdit counts its text as fitting only when the viewport is a pixel taller than it.
    const int editor = static_cast<int>(std::ceil(text)) + 1;
    return std::max(kMinHeight, editor + 2 * kPadEnds);
}

QSize TextArea::sizeHint() const {
    return {280, _shownHeight};
}

QSize TextArea::minimumSizeHint() const {
    return {80, _shownHeight};
}

void TextArea::fitHeight() {
    const int height = heightForLines(std::min(lineCount(), _maxLines));
    if (height != _shownHeight) {
        // Stored before resizing: setFixedHeight() can lead to resizeEvent(), which calls
        // fitHeight() again, and the equal value ends that second call.
        _shownHeight = height;
        setFixedHeight(height);
        updateGeometry();
    }
}

bool TextArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _edit) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                // Only Shift is looked at, so Ctrl+Enter submits too. Returning true in both cases
                // keeps the key from the editor, which would otherwise insert a line break of its
                // own.
                if (key->modifiers() & Qt::ShiftModifier) {
                    _edit->textCursor().insertText(QStringLiteral("\n"));
                } else {
                    emit submitted();
                }
                return true;
            }
        } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            // The outline depends on the editor's focus, but this widget gets no focus event of
            // its own for it.
            update();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TextArea::resizeEvent(QResizeEvent*) {
    _edit->setGeometry(rect().adjusted(kPadSides, kPadEnds, -kPadSides / 2, -kPadEnds));
    // Wrapping follows the width, and so does the height.
    fitHeight();
}

void TextArea::mousePressEvent(QMouseEvent* event) {
    // Clicks in the padding land here rather than in the editor, and should still start typing.
    _edit->setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
}

void TextArea::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    const bool focused = _edit->hasFocus();
    const QColor line = !isEnabled()   ? Theme::withOpacity(s.onSurface, 0.38)
                        : focused      ? s.primary
                        : underMouse() ? s.onSurface
                                       : s.outline;
    const double width = focused ? 2.0 : 1.0;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(line, width));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so half its width is taken off each side: 1 pixel when
    // focused, 0.5 otherwise. The whole stroke then stays inside the widget.
    const double inset = width / 2.0;
    p.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 4, 4);
}

} // namespace lunvik::ui
