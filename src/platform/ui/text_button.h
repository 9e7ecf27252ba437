// The text button: a plain action without a container, such as a dialog's "cancel".
#pragma once

#include "platform/ui/button.h"

namespace lunvik::ui {

class TextButton : public Button {
    Q_OBJECT
public:
    explicit TextButton(const QString& text, QWidget* parent = nullptr)
        : Button(Variant::Text, text, parent) {}
};

} // namespace lunvik::ui
