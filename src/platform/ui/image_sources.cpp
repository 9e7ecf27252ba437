#include "platform/ui/image_sources.h"

#include <QHostAddress>

namespace lunvik::ui {
namespace {

QString bareHost(const QString& host) {
    QString h = host.toLower();
    while (h.endsWith(QLatin1Char('.'))) {
        h.chop(1);
    }
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) {
        h = h.mid(1, h.size() - 2);
    }
    return h;
}

bool isLocalhostName(const QString& h) {
    return h == QLatin1String("localhost") || h.endsWith(QLatin1String(".localhost"));
}

// The address, an IPv4 one when it is written as IPv6; null when the host is no address.
QHostAddress addressOf(const QString& h) {
    QHostAddress address;
    if (!address.setAddress(h)) {
        return {};
    }
    bool v4 = false;
    const quint32 mapped = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(mapped) : address;
}

bool inAny(const QHostAddress& address, std::initializer_list<const char*> subnets) {
    for (const char* subnet : subnets) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(subnet)))) {
            return true;
        }
    }
    return false;
}

int defaultPort(const QString& scheme) {
    return scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? 443 : 80;
}

bool sameHostAndPort(const QUrl& url, const QUrl& server) {
    if (!server.isValid() || server.host().isEmpty()) {
        return false;
    }
    const QHostAddress a = addressOf(bareHost(url.host()));
    const QHostAddress b = addressOf(bareHost(server.host()));
    const bool sameHost = a.isNull() || b.isNull() ? bareHost(url.host()) == bareHost(server.host()) : a == b;
    return sameHost && url.port(defaultPort(url.scheme().toLower())) ==
                           server.port(defaultPort(server.scheme().toLower()));
}

} // namespace

bool isLoopbackHost(const QString& host) {
    const QString h = bareHost(host);
    if (isLocalhostName(h)) {
        return true;
    }
    const QHostAddress address = addressOf(h);
    return !address.isNull() && address.isLoopback();
}

bool isLocalNetworkHost(const QString& host) {
    const QString h = bareHost(host);
    if (isLocalhostName(h)) {
        return true;
    }
    const QHostAddress address = addressOf(h);
    if (address.isNull()) {
        return false;
    }
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        return inAny(address, {"0.0.0.0/8", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                               "169.254.0.0/16"});
    }
    return address == QHostAddress::AnyIPv6 || address.isLoopback() ||
           inAny(address, {"fc00::/7", "fe80::/10"});
}

bool mayFetchImage(const QUrl& url, ImageSource source, const QUrl& server) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        !url.userInfo().isEmpty() || url.host().isEmpty()) {
        return false;
    }
    if (sameHostAndPort(url, server) || (isLoopbackHost(server.host()) && isLoopbackHost(url.host()))) {
        return true;
    }
    return source == ImageSource::Anywhere && !isLocalNetworkHost(url.host());
}

} // namespace lunvik::ui
