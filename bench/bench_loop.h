// The event-loop side the Qt benchmarks share: long waits, and widgets offscreen unless a platform
// is set.
#pragma once

#include "qt_support/task_wait.h"

#include <QtGlobal>
#include <chrono>
#include <functional>

namespace lunvik::bench {

// Seeding and long rooms take a while: a wait far longer than a test's.
inline bool spinUntil(const std::function<bool()>& done) {
    return test::spinUntil(done, std::chrono::seconds(120));
}

// Before the QApplication exists.
inline void offscreenUnlessSet() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

} // namespace lunvik::bench
