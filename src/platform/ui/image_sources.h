// Where the client fetches pictures from on its own, without anybody clicking: each fetch tells the
// picture's host the reader's address and that they are online, and makes the reader's machine ask
// whatever address the URL names.
#pragma once

#include <QString>
#include <QUrl>

namespace lunvik::ui {

enum class ImageSource {
    Server,   // a message's picture: the file store of the server the client talks to, nothing else
    Anywhere, // a person's avatar: any public address, and the server's own
};

// Loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16,
// fe80::/10), the unspecified address (0/8, ::) and the names "localhost" and "*.localhost". IPv4
// addresses written as IPv6 count as what they are. Other names are no address yet: false.
[[nodiscard]] bool isLocalNetworkHost(const QString& host);
[[nodiscard]] bool isLoopbackHost(const QString& host);

// Whether the client may fetch `url` for `source`. `server` is the URL the client connects to (ws,
// wss, http or https). Its own host and port always pass; while the server is on loopback (one
// machine, as for trying it or a cluster on one computer), every loopback address passes too, and
// only then does an avatar on loopback. Only http(s) without a user name passes.
[[nodiscard]] bool mayFetchImage(const QUrl& url, ImageSource source, const QUrl& server);

} // namespace lunvik::ui
