#include "screens/friends/friends_page.h"

#include "cloud/auth.h"
#include "cloud/database.h"
#include "cloud/layout.h"
#include "platform/ui/list_view.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/readable_width.h"
#include "platform/ui/text_field.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/friends/person_row.h"

#include <QStackedLayout>
#include <QVBoxLayout>
#include <vector>

namespace lunvik::screens {

namespace {

// Applied by the query, before one's own row is hidden: when one's own document is among the 20,
// the list shows 19 others.
constexpr std::uint32_t kLimit = 20;

std::string utf8(const QString& text) {
    return text.toStdString();
}

} // namespace

// The tab's fields and handlers; only its widget reaches them.
class FriendsPageState {
public:
    FriendsPageState(FriendsPage* page, cloud::AuthService& auth, cloud::DatabaseService& db)
        : q(page), _auth(auth), _db(db) {}

private:
    friend class FriendsPage;

    FriendsPage* const q;
    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;

    ui::TextField* _searchController = nullptr;
    QStackedLayout* _body = nullptr;
    ui::ProgressIndicator* _progress = nullptr;
    ui::ListView* _list = nullptr;
    std::vector<core::Document> _people; // in result order
    bool _firstOfQuery = true;           // the next result replaces the rows
    QString _me;                         // whose standing the rows show
    cloud::Subscription _subscription;

    // The uid is taken by value because a coroutine's reference parameter could dangle once it
    // suspends.
    QCoro::Task<> _sendRequest(QString other);
    QCoro::Task<> _acceptRequest(QString other);
    [[nodiscard]] static QString _privateRoomId(const QString& a, const QString& b);

    void _build();
    // Builds the query from the field's text, as each drawing of the tab does.
    void _search();
    void _onSnapshot(const cloud::QuerySnapshot& snapshot);
    void _apply(const std::vector<core::Change>& changes);
    QWidget* _buildRow(int index);
    [[nodiscard]] cloud::DocumentReference _user(const QString& uid) const;
};

void FriendsPageState::_build() {
    auto* outer = new QVBoxLayout(q);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new ui::ReadableWidth(ui::ReadableWidth::kList, q);
    outer->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);

    _searchController = new ui::TextField(content);
    _searchController->setDecoration(ui::TextField::Decoration::Outlined);
    _searchController->setHint(QStringLiteral("Email ile kullanıcı ara"));
    _searchController->setLeadingIcon(QStringLiteral("search"));
    column->addWidget(_searchController);
    q->setFocusProxy(_searchController);
    column->addSpacing(8);

    auto* body = new QWidget(content);
    _body = new QStackedLayout(body);
    _progress = new ui::ProgressIndicator(body);
    _list = new ui::ListView(body);
    _list->setBuilder([this](int index) { return _buildRow(index); });
    _body->addWidget(_progress);
    _body->addWidget(_list);
    _body->setCurrentWidget(_progress);
    column->addWidget(body, 1);
}

void FriendsPageState::_search() {
    // There must be somebody signed in: the rows show how people stand towards them.
    _me = cloud::signedInUser(_auth).uid;
    // A field of nothing but spaces counts as empty and lists people without a filter.
    const QString text = _searchController->text().trimmed();
    cloud::Query query = cloud::CollectionReference(&_db, cloud::paths::users()).limit(kLimit);
    if (!text.isEmpty()) {
        // A prefix search written as a range: U+F8FF sorts after ordinary letters, so "ali" takes
        // in "ali" and "alize" but not "alj". The text's case is kept, so "Ali" asks for a
        // different range.
        query = query.whereGreaterOrEqual(QStringLiteral("email"), core::Value(utf8(text)))
                    .whereLess(QStringLiteral("email"), core::Value(utf8(text + QChar(0xF8FF))));
    }
    // The rows of the last query stay until this one's first result.
    _firstOfQuery = true;
    // Started after _firstOfQuery is set, so that even a result delivered during this call would
    // replace the old rows rather than be applied to them as changes.
    _subscription = query.snapshots(q, [this](const cloud::QuerySnapshot& s) { _onSnapshot(s); });
}

void FriendsPageState::_onSnapshot(const cloud::QuerySnapshot& snapshot) {
    // A failure hides the rows but keeps them and _firstOfQuery, so the next good result carries
    // on from the same state. The signal is sent here too, so a listener waiting for the query to
    // finish is not left hanging.
    if (snapshot.error()) {
        _body->setCurrentWidget(_progress);
        emit q->peopleChanged();
        ui::reportUncaught(*snapshot.error());
        return;
    }
    if (_firstOfQuery) {
        _firstOfQuery = false;
        _people = snapshot.rawDocuments();
        _list->setCount(static_cast<int>(_people.size()));
    } else {
        _apply(snapshot.rawChanges());
    }
    _body->setCurrentWidget(_list);
    emit q->peopleChanged();
}

// Each change's indexes refer to the list as the changes before it left it, so the count is taken
// anew every round. _people is altered before the view is told, so a row built during the call
// reads the new data.
void FriendsPageState::_apply(const std::vector<core::Change>& changes) {
    for (const core::Change& c : changes) {
        const int count = static_cast<int>(_people.size());
        switch (c.type) {
        case core::ChangeType::Removed:
            if (c.oldIndex >= 0 && c.oldIndex < count) {
                _people.erase(_people.begin() + c.oldIndex);
                _list->removeRows(c.oldIndex, 1);
            }
            break;
        case core::ChangeType::Added: {
            const int at = std::clamp(c.newIndex, 0, count);
            _people.insert(_people.begin() + at, c.doc);
            _list->insertRows(at, 1);
            break;
        }
        case core::ChangeType::Modified:
            if (c.oldIndex >= 0 && c.oldIndex < count) {
                // The target counts positions after the removal, when count - 1 rows are left, so
                // count - 1 means the end. For A, B, C with A going from 0 to 2: erasing gives B,
                // C and inserting at 2 gives B, C, A.
                const int to = std::clamp(c.newIndex, 0, count - 1);
                _people.erase(_people.begin() + c.oldIndex);
                _people.insert(_people.begin() + to, c.doc);
                if (to != c.oldIndex) {
                    _list->moveRow(c.oldIndex, to);
                }
                // Needed even when the row stays put, since the document itself has changed and
                // its standing may have too.
                _list->updateRows(to, 1);
            }
            break;
        }
    }
}

QWidget* FriendsPageState::_buildRow(int index) {
    const core::Document& doc = _people[static_cast<std::size_t>(index)];
    const QString id = QString::fromStdString(doc.id);
    // One's own document keeps a row of no height instead of being dropped, so row numbers stay
    // equal to the query's indexes that _apply() relies on.
    if (id == _me) {
        auto* none = new QWidget;
        none->setFixedHeight(0);
        return none;
    }
    const cloud::UserDocument person = cloud::UserDocument::read(*doc.data);
    const Standing standing = standingOf(person, _me);
    // The standing is copied, so a press does what the button offered when the row was built. Only
    // AskedMe and Strangers get a button, so the second branch means Strangers.
    auto onAction = [this, standing](const QString& uid) {
        ui::spawn(standing == Standing::AskedMe ? _acceptRequest(uid) : _sendRequest(uid));
    };
    return new PersonRow(id, person, standing, onAction);
}

cloud::DocumentReference FriendsPageState::_user(const QString& uid) const {
    return cloud::DocumentReference(&_db, cloud::paths::user(uid));
}

// ---- handlers ----

QCoro::Task<> FriendsPageState::_sendRequest(QString other) {
    const QString me = cloud::signedInUser(_auth).uid;
    // Both sides go into one commit: my "sent" and the other's "pending" describe the same
    // request, and standingOf() reads only one of them.
    cloud::WriteBatch batch = _db.batch();
    batch.set(_user(me), {{"sent", cloud::FieldValue::arrayUnion({core::Value(utf8(other))})}},
              cloud::SetOptions{true});
    batch.set(_user(other), {{"pending", cloud::FieldValue::arrayUnion({core::Value(utf8(me))})}},
              cloud::SetOptions{true});
    co_await batch.commit();
}

QCoro::Task<> FriendsPageState::_acceptRequest(QString other) {
    const QString me = cloud::signedInUser(_auth).uid;
    cloud::WriteBatch batch = _db.batch();
    batch.set(_user(me),
              {{"friends", cloud::FieldValue::arrayUnion({core::Value(utf8(other))})},
               {"pending", cloud::FieldValue::arrayRemove({core::Value(utf8(other))})}},
              cloud::SetOptions{true});
    batch.set(_user(other),
              {{"friends", cloud::FieldValue::arrayUnion({core::Value(utf8(me))})},
               {"sent", cloud::FieldValue::arrayRemove({core::Value(utf8(me))})}},
              cloud::SetOptions{true});
    // The room first: when it fails, the friendship is not recorded.
    const cloud::DocumentReference room(&_db, cloud::paths::room(_privateRoomId(me, other)));
    cloud::Fields fields = cloud::RoomDocument::privateRoom(me, other);
    // The batch above is only prepared. If this await throws, the coroutine ends before the commit
    // and the request stays pending.
    co_await room.set(std::move(fields), cloud::SetOptions{true});
    co_await batch.commit();
}

QString FriendsPageState::_privateRoomId(const QString& a, const QString& b) {
    return cloud::privateRoomId(a, b);
}

// ---- the widget ----

FriendsPage::FriendsPage(cloud::AuthService& auth, cloud::DatabaseService& db, QWidget* parent)
    : QWidget(parent), d(std::make_unique<FriendsPageState>(this, auth, db)) {
    // Must come before _search(), which reads the field created here.
    d->_build();
    try {
        d->_search();
    } catch (const std::exception& e) {
        ui::reportUncaught(e);
    }
    QObject::connect(d->_searchController, &ui::TextField::submitted, this, [this] {
        // Caught inside the slot, because Qt does not support exceptions passing through its
        // signal delivery.
        try {
            d->_search();
        } catch (const std::exception& e) {
            ui::reportUncaught(e);
        }
    });
}

// Defined here, where FriendsPageState is complete, as unique_ptr needs to delete it.
FriendsPage::~FriendsPage() = default;

ui::TextField* FriendsPage::searchField() const {
    return d->_searchController;
}
ui::ListView* FriendsPage::peopleView() const {
    return d->_list;
}
ui::ProgressIndicator* FriendsPage::progressIndicator() const {
    return d->_progress;
}
// Read from _people, not from the view: empty before the first result, and still the former ids
// after a failed one.
QStringList FriendsPage::listedIds() const {
    QStringList ids;
    for (const core::Document& doc : d->_people) {
        ids.push_back(QString::fromStdString(doc.id));
    }
    return ids;
}

} // namespace lunvik::screens
