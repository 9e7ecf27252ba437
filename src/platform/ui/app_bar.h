// The title bar at the top of a screen: the back button when the screen is not the navigator's
// bottom one, a title, and icon buttons at the end; under it, while the window's connection is
// down (ConnectionState), a thin banner that says so.
#pragma once

#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace lunvik::ui {

class ConnectionState;
class IconButton;
class Navigator;

class AppBar : public QWidget {
    Q_OBJECT
public:
    enum class Back {
        Automatic, // shown when the screen holding the bar sits above another on its navigator
        Shown,
        Hidden,
    };

    static constexpr int kHeight = 64;
    static constexpr int kBannerHeight = 24;

    explicit AppBar(const QString& title = {}, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    [[nodiscard]] QString title() const;

    // An icon button at the end, after those added before; connect to its clicked() and
    // setEnabled() it as the screen needs.
    IconButton* addAction(const QString& iconName, const QString& toolTip);
    [[nodiscard]] IconButton* backButton() const { return _back; }
    // The connection banner; visible while the window's connection is down.
    [[nodiscard]] QLabel* connectionBanner() const { return _banner; }

    void setBackMode(Back mode);

signals:
    // The back button was pressed; the bar has already popped its screen when it could.
    void backPressed();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateBack();
    void updateBanner();
    void goBack();

    Back _mode = Back::Automatic;
    IconButton* _back = nullptr;
    QLabel* _title = nullptr;
    QHBoxLayout* _layout = nullptr;
    QLabel* _banner = nullptr;
    QPointer<Navigator> _watched;
    QPointer<ConnectionState> _connection;
};

} // namespace lunvik::ui
