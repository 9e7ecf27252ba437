// Runs the screens' tests inside a QApplication with the kit's theme, as the application has it.
#include "platform/ui/theme.h"

#include <QApplication>
#include <QStandardPaths>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery at build time) needs no display.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // The push client's installations go to a test folder, not the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // Real widgets, no display: unless a run asks for another platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    lunvik::ui::Theme::apply(app);
    return RUN_ALL_TESTS();
}
