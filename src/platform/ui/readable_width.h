// A container whose layout keeps its content at most a readable width, centred in whatever width the
// container gets: forms and lists stay easy to read in a wide window. The layout's own margins are
// kept as the least space on each side.
#pragma once

#include <QMargins>
#include <QWidget>
#include <optional>

namespace lunvik::ui {

class ReadableWidth : public QWidget {
    Q_OBJECT
public:
    static constexpr int kForm = 480;
    static constexpr int kList = 640;

    explicit ReadableWidth(int maxWidth, QWidget* parent = nullptr);

    [[nodiscard]] int maxContentWidth() const { return _maxWidth; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int _maxWidth;
    std::optional<QMargins> _base;
};

} // namespace lunvik::ui
