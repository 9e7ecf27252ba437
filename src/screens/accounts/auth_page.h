// The sign-in and registration screen: one form for both, reporting only through its status line.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
} // namespace lunvik::cloud

namespace lunvik::ui {
class Button;
class TextField;
} // namespace lunvik::ui

namespace lunvik::screens {

class AuthPage : public QWidget {
    Q_OBJECT
public:
    AuthPage(cloud::AuthService& auth, cloud::DatabaseService& db, QWidget* parent = nullptr);

    [[nodiscard]] ui::TextField* emailField() const { return _emailController; }
    [[nodiscard]] ui::TextField* passwordField() const { return _passwordController; }
    [[nodiscard]] ui::TextField* displayNameField() const { return _displayNameController; }
    [[nodiscard]] ui::TextField* avatarUrlField() const { return _avatarUrlController; }
    [[nodiscard]] ui::Button* registerButton() const { return _registerButton; }
    [[nodiscard]] ui::Button* loginButton() const { return _loginButton; }
    [[nodiscard]] const QString& status() const { return _status; }

private:
    // The requests outlive the screen (a successful one makes the gate drop it), so they take
    // what they need by value and write the status only while the screen is there.
    static QCoro::Task<void> _login(QPointer<AuthPage> page, cloud::AuthService* auth, QString email,
                                    QString password);
    static QCoro::Task<void> _register(QPointer<AuthPage> page, cloud::AuthService* auth,
                                       cloud::DatabaseService* db, QString email, QString password,
                                       QString displayName, QString avatarUrl);
    static void setStatus(const QPointer<AuthPage>& page, const QString& status);

    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    ui::TextField* _emailController = nullptr;
    ui::TextField* _passwordController = nullptr;
    ui::TextField* _displayNameController = nullptr;
    ui::TextField* _avatarUrlController = nullptr;
    ui::Button* _registerButton = nullptr;
    ui::Button* _loginButton = nullptr;
    QLabel* _statusLine = nullptr;
    QString _status;
};

} // namespace lunvik::screens
