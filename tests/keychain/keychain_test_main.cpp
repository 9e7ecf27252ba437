// The kept-session tests, inside a QApplication against the Secret Service that with_keyring.sh
// starts. The same binary is the "next run" those tests start: with $LUNVIK_NEXT_RUN_EXPECT set it
// runs no test but the application frame on a client that keeps its session, and tells what the gate
// showed.
#include "keychain/next_run.h"
#include "platform/ui/theme.h"

#include <QApplication>
#include <QStandardPaths>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("LUNVIK_NEXT_RUN_EXPECT")) {
        QApplication app(argc, argv);
        lunvik::ui::Theme::apply(app);
        return lunvik::test::nextRun(app);
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    lunvik::ui::Theme::apply(app);
    return RUN_ALL_TESTS();
}
