/*
 * Runs the application a second time to see which screen it opens with after an earlier run. The
 * parent starts its own binary again with the expectation and the server address in the
 * environment. The child shows the window on a client that uses the credential store, records the
 * screens of the gate and turns the comparison into an exit code and a printed report. The parent
 * collects both.
 */
#include "keychain/next_run.h"

#include "app/auth_gate.h"
#include "app/my_app.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "qt_support/settled.h"
#include "screens/accounts/auth_page.h"
#include "screens/home/home_page.h"

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <cstdio>

namespace lunvik::test {

namespace {

// A null child matches none of the casts and is reported as "other", so a gate without a child
// needs no check by the caller.
QString screenName(const QWidget* child) {
    if (qobject_cast<const screens::HomePage*>(child)) {
        return QStringLiteral("home");
    }
    if (qobject_cast<const screens::AuthPage*>(child)) {
        return QStringLiteral("sign-in");
    }
    if (qobject_cast<const ui::ProgressIndicator*>(child)) {
        return QStringLiteral("progress");
    }
    return QStringLiteral("other");
}

} // namespace

int nextRun(QApplication& app) {
    const QString expect = qEnvironmentVariable("LUNVIK_NEXT_RUN_EXPECT");
    const QUrl url(qEnvironmentVariable("LUNVIK_NEXT_RUN_URL"));
    // The client is declared before the window and so is destroyed after it, which matters because
    // the window is given the client's services.
    services::CloudClient client(url, QString(), services::SessionKeeping::CredentialStore);
    app::MyApp window(app, client.auth(), client.database(), client.storage(), client.messaging());
    window.watchConnection(client.connection());
    window.show();

    QStringList seen;
    const auto look = [&] {
        const auto* gate = qobject_cast<app::AuthGate*>(window.navigator()->top());
        if (gate != nullptr) {
            const QString now = screenName(gate->child());
            // Polling sees the same screen many times, so a name is added only when it changes:
            // progress, progress, home is recorded as progress, home.
            if (seen.isEmpty() || seen.last() != now) {
                seen << now;
            }
        }
        return !seen.isEmpty() && seen.last() != QStringLiteral("progress");
    };
    // The screens after the progress indicator (which a quick store may leave no time to see).
    const auto shown = [&] {
        QStringList screens = seen;
        screens.removeAll(QStringLiteral("progress"));
        return screens;
    };
    const auto report = [&](const char* verdict) {
        std::printf("next run: %s; screens: %s\n", verdict, qPrintable(seen.join(QStringLiteral(", "))));
        // Flushing now gets the verdict to the parent even if the process ends badly during
        // teardown.
        std::fflush(stdout);
    };
    // The wait keeps processing events while it polls. If no screen but progress appears within 20
    // seconds, ok is false and every branch below is skipped.
    bool ok = QTest::qWaitFor(look, 20000);
    if (ok && expect == QStringLiteral("home")) {
        // The server counts this connection as signed in: it resumed the kept session.
        const auto update = run(client.auth().updateDisplayName(QStringLiteral("Yeniden")));
        if (update.error) {
            std::printf("next run: the profile update failed: %s\n", update.error->c_str());
            ok = false;
        }
        (void)look();
        ok = ok && shown() == QStringList{QStringLiteral("home")};
    } else if (ok && expect == QStringLiteral("sign-in")) {
        QTest::qWait(300); // nothing else comes
        (void)look();
        // The whole list is compared, so a home page that was seen before the sign-in page fails
        // this case.
        ok = shown() == QStringList{QStringLiteral("sign-in")};
    } else if (ok && expect == QStringLiteral("sign-in-after-home")) {
        ok = QTest::qWaitFor(
            [&] {
                (void)look();
                return seen.last() == QStringLiteral("sign-in");
            },
            20000);
    } else if (ok) {
        // An unknown expectation counts as a failure, so a misspelt one cannot pass unnoticed.
        std::printf("next run: nothing to expect in \"%s\"\n", qPrintable(expect));
        ok = false;
    }
    report(ok ? "as expected" : "NOT as expected");
    return ok ? 0 : 1;
}

NextRunResult startNextRun(const QString& expect, const QUrl& url) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUNVIK_NEXT_RUN_EXPECT"), expect);
    env.insert(QStringLiteral("LUNVIK_NEXT_RUN_URL"), url.toString());
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationFilePath(), {});
    NextRunResult result;
    // The limit exceeds the child's two waits of 20 seconds together, so a slow child can normally
    // still report its own verdict.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = QStringLiteral("the next run did not end within 60 s\n");
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    // Appending keeps the timeout message in front of whatever the child printed before it was
    // stopped.
    result.output += QString::fromUtf8(process.readAll());
    return result;
}

} // namespace lunvik::test
