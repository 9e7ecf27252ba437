/*
 * Lays out one person as an avatar, two lines of text and, at the end, either a button or a
 * coloured status label. standingOf() works out the relation from the other person's document, and
 * the constructor picks the ending from it: a button where there is a step to take, a label where
 * there is none. A press only passes the uid to onAction.
 */
#include "screens/friends/person_row.h"

#include "platform/ui/button.h"
#include "platform/ui/round_avatar.h"
#include "platform/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace lunvik::screens {

namespace {

constexpr QRgb kGreen = 0xFF4CAF50;
constexpr QRgb kOrange = 0xFFFF9800;

QLabel* textLabel(const QString& text, ui::TextStyle style, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Names come from user documents. Left to detect the format, QLabel would render a name like
    // "<b>Ali</b>" as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui::Theme::font(style));
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
    // The application's style sheet colours labels; this one keeps its own.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
    return label;
}

} // namespace

// The lists are the other person's, so the direction flips: me in their "sent" means they asked
// me. The order settles overlaps: friendship beats a leftover request, and when both have asked,
// AskedMe wins and the row offers to accept.
Standing standingOf(const cloud::UserDocument& person, const QString& me) {
    if (person.friends.contains(me)) {
        return Standing::Friends;
    }
    if (person.sent.contains(me)) {
        return Standing::AskedMe;
    }
    if (person.pending.contains(me)) {
        return Standing::IAsked;
    }
    return Standing::Strangers;
}

PersonRow::PersonRow(const QString& id, const cloud::UserDocument& person, Standing standing,
                     std::function<void(const QString& uid)> onAction, QWidget* parent)
    : QWidget(parent), _standing(standing) {
    const ui::ColorScheme& s = ui::Theme::scheme();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);

    _avatar = new ui::RoundAvatar(20, this);
    if (person.photoURL) {
        _avatar->setImageUrl(QUrl(*person.photoURL));
    }
    row->addWidget(_avatar, 0, Qt::AlignVCenter);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    _title = textLabel(person.listTitle(id), ui::TextStyle::BodyLarge, s.onSurface, this);
    _subtitle = textLabel(person.listSubtitle(), ui::TextStyle::BodyMedium, s.onSurfaceVariant, this);
    for (QLabel* l : {_title, _subtitle}) {
        // Ignoring the text's own width keeps a long name from widening the row or pushing the
        // button out; the labels take what is left.
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        text->addWidget(l);
    }
    row->addLayout(text, 1);

    auto button = [&](const QString& label) {
        _button = new ui::Button(ui::Button::Variant::Tonal, label, this);
        // The click handler outlives the constructor, so it copies onAction and id, while the
        // enclosing lambda may capture by reference because it runs only in here.
        connect(_button, &QPushButton::clicked, this, [onAction, id] { onAction(id); });
        row->addWidget(_button, 0, Qt::AlignVCenter);
    };
    auto status = [&](const QString& label, QRgb color) {
        _status = textLabel(label, ui::TextStyle::LabelLarge, QColor::fromRgba(color), this);
        row->addWidget(_status, 0, Qt::AlignVCenter);
    };
    switch (standing) {
    case Standing::Friends:
        status(QStringLiteral("Arkadaş"), kGreen);
        break;
    case Standing::AskedMe:
        button(QStringLiteral("Kabul Et"));
        break;
    case Standing::IAsked:
        status(QStringLiteral("İstek gönderildi"), kOrange);
        break;
    case Standing::Strangers:
        button(QStringLiteral("Ekle"));
        break;
    }
}

QString PersonRow::title() const {
    return _title->text();
}

QString PersonRow::subtitle() const {
    return _subtitle->text();
}

} // namespace lunvik::screens
