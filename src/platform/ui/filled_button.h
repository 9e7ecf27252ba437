// The filled button: the screen's main action.
#pragma once

#include "platform/ui/button.h"

namespace lunvik::ui {

class FilledButton : public Button {
    Q_OBJECT
public:
    explicit FilledButton(const QString& text, QWidget* parent = nullptr)
        : Button(Variant::Filled, text, parent) {}
};

} // namespace lunvik::ui
