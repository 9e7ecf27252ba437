#include "test_http_server.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QTcpSocket>

namespace lunvik::ui::test {

TestHttpServer::TestHttpServer() {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; url() reads
    // the chosen one back.
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        qFatal("The test HTTP server cannot listen: %s", qPrintable(_server.errorString()));
    }
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            // One buffer per connection, shared with the handler, because a request may arrive in
            // several pieces.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                if (!buffer->contains("\r\n\r\n")) {
                    return;
                }
                socket->setProperty("request", *buffer);
                serve(socket);
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

void TestHttpServer::route(const QString& path, Response response) {
    _routes.insert(path, std::move(response));
}

QUrl TestHttpServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
}

void TestHttpServer::serve(QTcpSocket* socket) {
    const QByteArray request = socket->property("request").toByteArray();
    const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = requestLine.size() >= 2 ? QString::fromLatin1(requestLine[1]) : QString();
    _requests[path] += 1;

    const auto it = _routes.find(path);
    const Response response = it != _routes.end() ? *it : Response{404, "text/plain", "not found"};
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) +
                      (response.status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: " + response.contentType + "\r\nConnection: close\r\n";
    if (response.claimedLength > 0) {
        head += "Content-Length: " + QByteArray::number(response.claimedLength) + "\r\n";
    } else if (response.declareLength) {
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    head += response.headers + "\r\n";
    socket->write(head);
    socket->write(response.body);
    socket->disconnectFromHost();
}

QByteArray pngBytes(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace lunvik::ui::test
