// The friends tab: people found by the start of their e-mail, and friend requests between them.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
} // namespace lunvik::cloud

namespace lunvik::ui {
class ListView;
class ProgressIndicator;
class TextField;
} // namespace lunvik::ui

namespace lunvik::screens {

class FriendsPageState;

class FriendsPage : public QWidget {
    Q_OBJECT
public:
    FriendsPage(cloud::AuthService& auth, cloud::DatabaseService& db, QWidget* parent = nullptr);
    ~FriendsPage() override;

    // The parts, for the tests and benchmarks that drive the tab as a person would.
    [[nodiscard]] ui::TextField* searchField() const;
    [[nodiscard]] ui::ListView* peopleView() const;
    [[nodiscard]] ui::ProgressIndicator* progressIndicator() const;
    // The ids of the listed documents, in order (one's own included, as a row of no size).
    [[nodiscard]] QStringList listedIds() const;

signals:
    // A result of the people query is on the list (or the query failed).
    void peopleChanged();

private:
    friend class FriendsPageState;
    std::unique_ptr<FriendsPageState> d;
};

} // namespace lunvik::screens
