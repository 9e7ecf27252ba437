// The sign-in and registration screen: one form for both, reporting only through its status line.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
} // namespace lunvik::cloud

namespace lunvik::ui {
class Button;
class TextField;
} // namespace lunvik::ui

namespace lunvik::screens {

class AuthPageState;

class AuthPage : public QWidget {
    Q_OBJECT
public:
    AuthPage(cloud::AuthService& auth, cloud::DatabaseService& db, QWidget* parent = nullptr);
    ~AuthPage() override;

    [[nodiscard]] ui::TextField* emailField() const;
    [[nodiscard]] ui::TextField* passwordField() const;
    [[nodiscard]] ui::TextField* displayNameField() const;
    [[nodiscard]] ui::TextField* avatarUrlField() const;
    [[nodiscard]] ui::Button* registerButton() const;
    [[nodiscard]] ui::Button* loginButton() const;
    [[nodiscard]] const QString& status() const;

private:
    friend class AuthPageState;
    std::unique_ptr<AuthPageState> d;
};

} // namespace lunvik::screens
