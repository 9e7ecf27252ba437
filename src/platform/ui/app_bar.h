// The title bar at the top of a screen: the back button when the screen is not the navigator's
// bottom one, a title, and icon buttons at the end.
#pragma once

#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace lunvik::ui {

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

    explicit AppBar(const QString& title = {}, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    [[nodiscard]] QString title() const;

    // An icon button at the end, after those added before; connect to its clicked() and
    // setEnabled() it as the screen needs.
    IconButton* addAction(const QString& iconName, const QString& toolTip);
    [[nodiscard]] IconButton* backButton() const { return _back; }

    void setBackMode(Back mode);

signals:
    // The back button was pressed; the bar has already popped its screen when it could.
    void backPressed();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateBack();
    void goBack();

    Back _mode = Back::Automatic;
    IconButton* _back = nullptr;
    QLabel* _title = nullptr;
    QHBoxLayout* _layout = nullptr;
    QPointer<Navigator> _watched;
};

} // namespace lunvik::ui
