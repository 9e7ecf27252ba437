// A multi-line Material text field with an outline, for composers: it starts one line high and
// grows with its text up to a few lines, then scrolls. Enter submits and Shift+Enter starts a new
// line. Nothing typed or pasted is cut: the field holds any length, and its owner decides what it
// may send. Pasted or dropped images and files are handed on instead of being inserted as text.
#pragma once

#include <QImage>
#include <QList>
#include <QPlainTextEdit>
#include <QString>
#include <QUrl>
#include <QWidget>

namespace lunvik::ui {

class TextArea : public QWidget {
    Q_OBJECT
public:
    explicit TextArea(QWidget* parent = nullptr);

    void setHint(const QString& hint);
    [[nodiscard]] const QString& hint() const { return _hint; }
    void setText(const QString& text);
    // The text with line ends as "\n".
    [[nodiscard]] QString text() const;
    // The most lines shown before the field scrolls.
    void setMaxLines(int lines);
    [[nodiscard]] int maxLines() const { return _maxLines; }
    // Lines the text takes now (wrapped), at least 1.
    [[nodiscard]] int lineCount() const;

    [[nodiscard]] QPlainTextEdit* editor() const { return _edit; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

signals:
    void textChanged(const QString& text);
    // Enter without Shift.
    void submitted();
    // Ctrl+V or a drop with an image on the clipboard (and no files).
    void imagePasted(const QImage& image);
    // Ctrl+V or a drop of local files.
    void filesPasted(const QList<QUrl>& files);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    class Editor;
    [[nodiscard]] int heightForLines(int lines) const;
    void fitHeight();

    QPlainTextEdit* _edit = nullptr; // an Editor
    QString _hint;
    int _maxLines = 5;
    int _shownHeight = 0;
};

} // namespace lunvik::ui
