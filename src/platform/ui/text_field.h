// A Material text field: a label that floats above the text once the field has focus or text, a
// hint shown while the field is empty, an underline, outline or filled look, and a hidden-text mode
// that draws each character as "•".
#pragma once

#include <QString>
#include <QVariantAnimation>
#include <QWidget>

class QLineEdit;

namespace lunvik::ui {

class TextField : public QWidget {
    Q_OBJECT
public:
    enum class Decoration {
        Underline, // the default: no container, a line under the text
        Outlined,  // a rounded outline; the floating label sits in a gap of its top edge
        Filled,    // a tinted container with a line under it
    };

    explicit TextField(QWidget* parent = nullptr);
    explicit TextField(const QString& label, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    [[nodiscard]] const QString& label() const { return _label; }
    void setHint(const QString& hint);
    [[nodiscard]] const QString& hint() const { return _hint; }
    void setText(const QString& text);
    [[nodiscard]] QString text() const;
    // Hidden text: the field shows "•" per character and copying out of it is refused.
    void setHiddenText(bool hidden);
    [[nodiscard]] bool hiddenText() const;
    void setDecoration(Decoration decoration);
    [[nodiscard]] Decoration decoration() const { return _decoration; }
    // Compact: less height, for fields inside a row such as a composer.
    void setDense(bool dense);
    // An icon before the text (such as "search"); empty for none.
    void setLeadingIcon(const QString& iconName);
    [[nodiscard]] const QString& leadingIcon() const { return _leadingIcon; }

    [[nodiscard]] QLineEdit* lineEdit() const { return _edit; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

signals:
    void textChanged(const QString& text);
    // Enter was pressed in the field; nothing happens unless someone connects to it.
    void submitted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void nameForScreenReaders();
    struct Geometry {
        QRectF container; // the outline or fill
        QRectF text;      // where the line edit sits
        QRectF restingLabel;
        QRectF floatingLabel;
        QRectF leadingIcon; // empty without one
    };

    [[nodiscard]] Geometry geometry() const;
    [[nodiscard]] bool shouldFloat() const;
    void updateState();
    void placeEdit();
    void updateEditStyle();

    QLineEdit* _edit = nullptr;
    QString _label;
    QString _hint;
    Decoration _decoration = Decoration::Underline;
    bool _dense = false;
    QString _leadingIcon;
    double _float = 0.0; // 0: label rests in the text line; 1: it floats above
    QVariantAnimation _floatAnimation;
};

} // namespace lunvik::ui
