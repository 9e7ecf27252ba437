// A later run of the application, in a process of its own: the frame on a client that keeps its
// session in the credential store, watched until the gate shows what $LUNVIK_NEXT_RUN_EXPECT says.
#pragma once

#include <QString>
#include <QUrl>

class QApplication;

namespace lunvik::test {

// "home": the gate goes from its progress indicator straight to the home screen, and the server takes
// the resumed session (a profile update succeeds). "sign-in": straight to the sign-in screen.
// "sign-in-after-home": the sign-in screen at the end, whatever came before it (a kept session that
// the server refuses). The server is at $LUNVIK_NEXT_RUN_URL. Prints the screens it saw; 0 when
// they are as expected.
int nextRun(QApplication& app);

struct NextRunResult {
    int exitCode = -1;
    QString output;
};
// Starts this binary as that run and waits for its end.
NextRunResult startNextRun(const QString& expect, const QUrl& url);

} // namespace lunvik::test
