// One person in the friends tab: avatar, name and e-mail, and how they stand towards the viewer.
#pragma once

#include "cloud/layout.h"

#include <QWidget>
#include <functional>

class QLabel;

namespace lunvik::ui {
class Button;
class RoundAvatar;
} // namespace lunvik::ui

namespace lunvik::screens {

// The viewer's standing with a listed person, tested in this order.
enum class Standing {
    Friends,   // their friends hold me
    AskedMe,   // their sent holds me
    IAsked,    // their pending holds me
    Strangers, // nobody asked yet
};

[[nodiscard]] Standing standingOf(const cloud::UserDocument& person, const QString& me);

class PersonRow : public QWidget {
    Q_OBJECT
public:
    // onAction runs for "Kabul Et" and "Ekle" with the listed uid.
    PersonRow(const QString& id, const cloud::UserDocument& person, Standing standing,
              std::function<void(const QString& uid)> onAction, QWidget* parent = nullptr);

    [[nodiscard]] Standing standing() const { return _standing; }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString subtitle() const;
    [[nodiscard]] ui::RoundAvatar* avatar() const { return _avatar; }
    // The status at the row's end: a button, or a label.
    [[nodiscard]] ui::Button* actionButton() const { return _button; }
    [[nodiscard]] QLabel* statusLabel() const { return _status; }

private:
    Standing _standing;
    ui::RoundAvatar* _avatar = nullptr;
    QLabel* _title = nullptr;
    QLabel* _subtitle = nullptr;
    ui::Button* _button = nullptr;
    QLabel* _status = nullptr;
};

} // namespace lunvik::screens
