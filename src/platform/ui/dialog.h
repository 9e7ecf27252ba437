// A Material basic dialog: a rounded card with a headline, content and actions at its end, drawn
// inside its window over a scrim that takes the clicks meant for what is under it; Tab stays inside.
// Escape rejects it. Open it with open() and read the result from finished(int); the action buttons
// are never default, so Enter does not press them. The keyboard goes back where it was on closing.
#pragma once

#include "platform/ui/focus_return.h"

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
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* event) override;

private:
    void addAction(Button* button);
    void centre();

    QLabel* _title = nullptr;
    QVBoxLayout* _content = nullptr;
    QHBoxLayout* _actions = nullptr;
    QPointer<QWidget> _scrim;
    std::optional<FocusReturn> _focusReturn;
};

// Waits until the dialog finishes and gives its result, or nullopt when it is destroyed first. It
// resumes from the event loop, never inside the dialog's signal or destructor, so the waiter may
// delete the dialog and check its own screen safely.
[[nodiscard]] QCoro::Task<std::optional<int>> waitFinished(QDialog* dialog);

} // namespace lunvik::ui
