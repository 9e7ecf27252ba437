#include "screens/accounts/auth_page.h"

#include "cloud/auth.h"
#include "cloud/database.h"
#include "cloud/layout.h"
#include "cloud/registration_fence.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/readable_width.h"
#include "platform/ui/text_field.h"
#include "platform/ui/uncaught_errors.h"

#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace lunvik::screens {

// The page's state, kept out of the header behind a unique_ptr. The widget pointers are null until
// build() has run; the page's constructor calls it, so the accessors return real widgets. Those
// belong to their Qt parents, not to this class.
class AuthPageState {
public:
    AuthPageState(AuthPage* page, cloud::AuthService& auth, cloud::DatabaseService& db)
        : q(page), _auth(auth), _db(db) {}

    void build();

    // The requests outlive the screen (a successful one makes the gate drop it), so they take
    // what they need by value and write the status only while the screen is there.
    static QCoro::Task<void> _login(QPointer<AuthPage> page, cloud::AuthService* auth, QString email,
                                    QString password);
    static QCoro::Task<void> _register(QPointer<AuthPage> page, cloud::AuthService* auth,
                                       cloud::DatabaseService* db, QString email, QString password,
                                       QString displayName, QString avatarUrl);
    static void setStatus(const QPointer<AuthPage>& page, const QString& status);

    AuthPage* q;
    // Both services are held by reference and passed to the requests as plain pointers, so they
    // must outlive the page and any request still running.
    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    ui::TextField* _emailController = nullptr;
    ui::TextField* _passwordController = nullptr;
    ui::TextField* _displayNameController = nullptr;
    ui::TextField* _avatarUrlController = nullptr;
    ui::Button* _registerButton = nullptr;
    ui::Button* _loginButton = nullptr;
    QLabel* _statusLine = nullptr;
    // Kept beside the label so that status() can return a reference.
    QString _status;
};

AuthPage::AuthPage(cloud::AuthService& auth, cloud::DatabaseService& db, QWidget* parent)
    : QWidget(parent), d(std::make_unique<AuthPageState>(this, auth, db)) {
    d->build();
}

// Defined here because unique_ptr needs the complete AuthPageState to delete it, and the header
// only declares it.
AuthPage::~AuthPage() = default;

ui::TextField* AuthPage::emailField() const {
    return d->_emailController;
}
ui::TextField* AuthPage::passwordField() const {
    return d->_passwordController;
}
ui::TextField* AuthPage::displayNameField() const {
    return d->_displayNameController;
}
ui::TextField* AuthPage::avatarUrlField() const {
    return d->_avatarUrlController;
}
ui::Button* AuthPage::registerButton() const {
    return d->_registerButton;
}
ui::Button* AuthPage::loginButton() const {
    return d->_loginButton;
}
const QString& AuthPage::status() const {
    return d->_status;
}

void AuthPageState::build() {
    AuthPage* const self = q;
    auto* outer = new QVBoxLayout(self);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new ui::AppBar(QStringLiteral("Giriş / Kayıt"), self));

    auto* scroll = new QScrollArea(self);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new ui::ReadableWidth(ui::ReadableWidth::kForm, scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);

    _emailController = new ui::TextField(QStringLiteral("Email"), content);
    _passwordController = new ui::TextField(QStringLiteral("Şifre"), content);
    _passwordController->setHiddenText(true);
    // Nothing may rewrite what is typed into the password (no predictive text, no capitals).
    _passwordController->lineEdit()->setInputMethodHints(_passwordController->lineEdit()->inputMethodHints() |
                                                         Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                                         Qt::ImhNoAutoUppercase);
    _displayNameController = new ui::TextField(QStringLiteral("Görünen Ad (opsiyonel)"), content);
    _avatarUrlController = new ui::TextField(QStringLiteral("Avatar URL (opsiyonel)"), content);
    column->addWidget(_emailController);
    // Typing goes to the first field at once.
    self->setFocusProxy(_emailController);
    column->addSpacing(8);
    column->addWidget(_passwordController);
    column->addSpacing(8);
    column->addWidget(_displayNameController);
    column->addSpacing(8);
    column->addWidget(_avatarUrlController);
    column->addSpacing(16);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    _registerButton = new ui::FilledButton(QStringLiteral("Kayıt Ol"), content);
    _loginButton = new ui::FilledButton(QStringLiteral("Giriş Yap"), content);
    for (ui::Button* button : {_registerButton, _loginButton}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        buttons->addWidget(button, 1);
    }
    column->addLayout(buttons);
    column->addSpacing(12);

    _statusLine = new QLabel(content);
    _statusLine->setWordWrap(true);
    _statusLine->setTextFormat(Qt::PlainText);
    _statusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_statusLine);
    column->addStretch(1);

    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    QObject::connect(_loginButton, &QPushButton::clicked, self, [this] {
        ui::spawn(_login(q, &_auth, _emailController->text(), _passwordController->text()));
    });
    QObject::connect(_registerButton, &QPushButton::clicked, self, [this] {
        ui::spawn(_register(q, &_auth, &_db, _emailController->text(), _passwordController->text(),
                            _displayNameController->text(), _avatarUrlController->text()));
    });
}

// A QPointer turns null when its widget is destroyed, so a late result is dropped here. Callers
// need no check of their own after a co_await.
void AuthPageState::setStatus(const QPointer<AuthPage>& page, const QString& status) {
    if (!page) {
        return;
    }
    page->d->_status = status;
    page->d->_statusLine->setText(status);
}

QCoro::Task<void> AuthPageState::_login(QPointer<AuthPage> page, cloud::AuthService* auth, QString email,
                                        QString password) {
    try {
        // Trimmed exactly as in _register. If one side stopped trimming, a password typed with a
        // space at its end would be registered as one string and sent as another at sign-in.
        co_await auth->signInWithEmailAndPassword(email.trimmed(), password.trimmed());
        setStatus(page, QStringLiteral("✅ Giriş başarılı"));
    } catch (const cloud::CloudException& error) {
        setStatus(page, QStringLiteral("❌ Hata: ") + error.text());
    } catch (const std::exception& error) {
        setStatus(page, QStringLiteral("❌ Hata: ") + QString::fromUtf8(error.what()));
    }
}

// Creates the account, sets its name and photo, then writes the profile document. The steps run
// strictly in this order; the first to throw skips the rest and puts its message in the status,
// while the steps before it stay done.
QCoro::Task<void> AuthPageState::_register(QPointer<AuthPage> page, cloud::AuthService* auth,
                                           cloud::DatabaseService* db, QString email, QString password,
                                           QString displayName, QString avatarUrl) {
    // The home screen comes up as soon as the account exists; its token write waits for the profile.
    const cloud::RegistrationFence::Hold fence = cloud::RegistrationFence::hold(*db);
    // The fence is a local taken before the first co_await, outside the try. It therefore lasts
    // until the coroutine's body ends, through the handlers as well as on success.
    try {
        const cloud::UserCredential credential =
            co_await auth->createUserWithEmailAndPassword(email.trimmed(), password.trimmed());
        // A name of spaces counts as none and gets the default; " abc " becomes "abc".
        const QString name =
            displayName.trimmed().isEmpty() ? QStringLiteral("Kullanıcı") : displayName.trimmed();
        const QString avatar = avatarUrl.trimmed();
        if (credential.user) {
            co_await auth->updateDisplayName(name);
        }
        if (!avatar.isEmpty() && credential.user) {
            co_await auth->updatePhotoURL(avatar);
        }
        // The updates above are skipped without a user. From here on credential.user is set, which
        // the dereference below needs; the throw lands in this function's own handler.
        if (!credential.user) {
            throw cloud::CloudException(QString::fromLatin1(cloud::kAuthTag), QStringLiteral("unknown"),
                                        QStringLiteral("The new account was not returned."));
        }
        // The account as it stands after the updates; the creation result keeps its old values.
        cloud::SessionUser holder = *credential.user;
        // The session can change during the awaits, so its user is taken only if the uid is the
        // new account's. Otherwise the creation result is patched with the name and avatar just
        // sent.
        if (const auto current = auth->currentUser(); current && current->uid == holder.uid) {
            holder = *current;
        } else {
            holder.displayName = name;
            if (!avatar.isEmpty()) {
                holder.photoURL = avatar;
            }
        }
        cloud::Fields fields =
            cloud::UserDocument::registration(holder.email, holder.displayName, holder.photoURL);
        // The uid is the document's id: uid "abc" has its profile at users/abc.
        const cloud::DocumentReference profile = db->doc(QStringLiteral("users/") + holder.uid);
        co_await profile.set(std::move(fields), cloud::SetOptions{true});
        setStatus(page, QStringLiteral("✅ Kayıt başarılı"));
    } catch (const cloud::CloudException& error) {
        setStatus(page, QStringLiteral("❌ Hata: ") + error.text());
    } catch (const std::exception& error) {
        setStatus(page, QStringLiteral("❌ Hata: ") + QString::fromUtf8(error.what()));
    }
}

} // namespace lunvik::screens
