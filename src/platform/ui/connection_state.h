// Whether the window's connection to the service is down, for the banner every title bar shows
// under itself meanwhile. The application frame attaches one to its window and keeps it current;
// the kit knows nothing of the service.
#pragma once

#include <QObject>
#include <QString>

class QWidget;

namespace lunvik::ui {

class ConnectionState : public QObject {
    Q_OBJECT
public:
    // The banner's text.
    static const QString& downText();

    // Attaches to window (the top-level widget); the object is owned by it.
    explicit ConnectionState(QWidget* window);

    // The state of the window that holds widget, or nullptr when it has none.
    [[nodiscard]] static ConnectionState* of(const QWidget* widget);

    void setDown(bool down);
    [[nodiscard]] bool isDown() const { return _down; }

signals:
    void downChanged(bool down);

private:
    bool _down = false;
};

} // namespace lunvik::ui
