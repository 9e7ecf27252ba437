// A Material basic dialog: a rounded card with a headline, content and actions at its end, shown
// over its window with a scrim. Escape rejects it. Open it with open() (window-modal) and read the
// result from finished(int); the action buttons are never default, so Enter does not press them.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <optional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace lunvik::ui {

class Button;
class FilledButton;
class TextButton;

class Dialog : public QDialog {
    Q_OBJECT
public:
    // parent: any widget of the window the dialog belongs to.
    explicit Dialog(QWidget* parent);
    ~Dialog() override;

    void setTitle(const QString& title);
    [[nodiscard]] QString title() const;
    // Where the content goes, between the headline and the actions.
    [[nodiscard]] QVBoxLayout* contentLayout() const { return _content; }

    // Actions, placed at the end in the order added. The dialog does not connect them.
    TextButton* addTextButton(const QString& text);
    FilledButton* addFilledButton(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void addAction(Button* button);

    QLabel* _title = nullptr;
    QVBoxLayout* _content = nullptr;
    QHBoxLayout* _actions = nullptr;
    QPointer<QWidget> _scrim;
};

// Waits until the dialog finishes and gives its result, or nullopt when it is destroyed first. It
// resumes from the event loop, never inside the dialog's signal or destructor, so the waiter may
// delete the dialog and check its own screen safely.
[[nodiscard]] QCoro::Task<std::optional<int>> waitFinished(QDialog* dialog);

} // namespace lunvik::ui
