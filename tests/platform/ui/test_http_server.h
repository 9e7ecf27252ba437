// A tiny HTTP/1.1 server on 127.0.0.1 for image tests: fixed bodies per path, one request per
// connection, and a count of the requests each path received.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace lunvik::ui::test {

class TestHttpServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray contentType = "image/png";
        QByteArray body;
        // Without a Content-Length the body ends when the connection closes.
        bool declareLength = true;
        // A Content-Length claimed in the header regardless of the body (0: the real one).
        qint64 claimedLength = 0;
        // More header lines, each ending in "\r\n".
        QByteArray headers = {};
    };

    TestHttpServer();

    void route(const QString& path, Response response);
    [[nodiscard]] QUrl url(const QString& path) const;
    [[nodiscard]] int requests(const QString& path) const { return _requests.value(path); }

private:
    void serve(QTcpSocket* socket);

    QTcpServer _server;
    QHash<QString, Response> _routes;
    QHash<QString, int> _requests;
};

// A PNG of the given size, filled with one colour.
[[nodiscard]] QByteArray pngBytes(int width, int height, QColor color = QColor(0x21, 0x96, 0xF3));

} // namespace lunvik::ui::test
