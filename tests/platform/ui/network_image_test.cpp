#include "message_capture.h"
#include "platform/ui/network_image.h"
#include "platform/ui/network_image_loader.h"
#include "platform/ui/round_avatar.h"
#include "test_http_server.h"

#include <QHostInfo>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace lunvik::ui {
namespace {

using test::pngBytes;
using test::TestHttpServer;

// The server is a fixture member while loaders are locals of the test bodies, so the server
// outlives each loader that talks to it.
class NetworkImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        _server.route("/ok.png", {.body = pngBytes(40, 30)});
        _server.route("/other.png", {.body = pngBytes(50, 50, Qt::red)});
        // The PNG signature followed by plain text: the first bytes look right, so the failure has
        // to come from decoding.
        _server.route("/broken.png", {.body = QByteArray("\x89PNG\r\n\x1a\n this is not an image", 30)});
        // Bigger than the download cap, once with its length announced and once without.
        _server.route("/huge-declared", {.body = QByteArray(200 * 1024, 'x')});
        // With no Content-Length to refuse up front, the loader can notice the excess only by
        // counting bytes as they arrive.
        _server.route("/huge-streamed", {.body = QByteArray(200 * 1024, 'x'), .declareLength = false});
        // A tiny body announced as 100 MiB: the announced length alone must be enough to refuse
        // it.
        _server.route("/lying-length", {.body = pngBytes(4, 4), .claimedLength = 100LL * 1024 * 1024});
        // Small on the wire, too many pixels once decoded.
        _server.route("/many-pixels.png", {.body = pngBytes(2000, 1000)});
    }

    // Sized around the routes: 200 KiB bodies exceed the 64 KiB download cap, and 2000 × 1000 =
    // 2,000,000 pixels exceed the cap of 1,000,000, while 40 × 30 = 1,200 pixels pass.
    NetworkImageLoader::Limits limits() const {
        NetworkImageLoader::Limits l;
        l.maxDownloadBytes = 64 * 1024;
        l.maxPixels = 1'000'000;
        return l;
    }

    // Loads url and waits for the answer.
    std::optional<QImage> fetch(NetworkImageLoader& loader, const QString& path) {
        // Stays empty if the callback never comes within five seconds. A failed load still fills
        // it, with a null image, so callers check has_value() first and isNull() second.
        std::optional<QImage> result;
        // Declared after result and so destroyed before it. Once the context is gone the loader
        // must not call back, which keeps a late answer from writing into a dead local.
        QObject context;
        loader.load(_server.url(path), &context, [&](const QImage& image) { result = image; });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 5000)) {
            return std::nullopt;
        }
        return result;
    }

    // The loaders of these tests take the test server for their own: on loopback, as it is.
    TestHttpServer _server;
};

TEST_F(NetworkImageTest, ADownloadedImageArrivesAndIsThenServedFromTheCache) {
    NetworkImageLoader loader(limits());
    loader.setServer(_server.url("/"));
    const auto first = fetch(loader, "/ok.png");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), QSize(40, 30));
    EXPECT_EQ(first->pixelColor(5, 5), QColor(0x21, 0x96, 0xF3));
    EXPECT_GT(loader.cachedBytes(), 0);

    // From the cache: at once, without a second request.
    bool answered = false;
    QObject context;
    loader.load(_server.url("/ok.png"), &context, [&](const QImage& image) {
        answered = true;
        EXPECT_EQ(image.size(), QSize(40, 30));
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(_server.requests("/ok.png"), 1);
    EXPECT_FALSE(loader.cached(_server.url("/ok.png")).isNull());
}

TEST_F(NetworkImageTest, RequestsForOneUrlShareOneDownload) {
    NetworkImageLoader loader(limits());
    loader.setServer(_server.url("/"));
    int answers = 0;
    QObject a;
    QObject b;
    loader.load(_server.url("/other.png"), &a,
                [&](const QImage& image) { answers += image.isNull() ? 0 : 1; });
    loader.load(_server.url("/other.png"), &b,
                [&](const QImage& image) { answers += image.isNull() ? 0 : 1; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers == 2; }, 5000));
    EXPECT_EQ(_server.requests("/other.png"), 1);
}

TEST_F(NetworkImageTest, FailedAndOversizedImagesGiveNoImage) {
    struct Case {
        const char* path;
        const char* why;
    };
    const Case cases[] = {
        {"/missing.png", "404"},
        {"/broken.png", "not decodable"},
        {"/huge-declared", "declared length over the cap"},
        {"/huge-streamed", "body over the cap"},
        {"/lying-length", "declared length over the cap, short body"},
        {"/many-pixels.png", "more pixels than the cap"},
    };
    NetworkImageLoader loader(limits());
    loader.setServer(_server.url("/"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto image = fetch(loader, c.path);
        ASSERT_TRUE(image.has_value()) << "no answer";
        EXPECT_TRUE(image->isNull());
        EXPECT_TRUE(loader.cached(_server.url(c.path)).isNull());
    }
    EXPECT_EQ(loader.cachedBytes(), 0);
    // A failure is remembered for a while: asking again does not download again.
    const auto again = fetch(loader, "/broken.png");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->isNull());
    EXPECT_EQ(_server.requests("/broken.png"), 1);
}

TEST_F(NetworkImageTest, UrlsOtherThanHttpAreRefused) {
    NetworkImageLoader loader(limits());
    loader.setServer(_server.url("/"));
    for (const QUrl& url :
         {QUrl("file:///etc/passwd"), QUrl("ftp://127.0.0.1/x.png"), QUrl(), QUrl("not a url")}) {
        bool answered = false;
        QObject context;
        loader.load(url, &context, [&](const QImage& image) {
            answered = true;
            EXPECT_TRUE(image.isNull());
        });
        EXPECT_TRUE(answered) << url.toString().toStdString();
    }
}

TEST_F(NetworkImageTest, NoCallbackAfterTheRequesterIsGone) {
    NetworkImageLoader loader(limits());
    loader.setServer(_server.url("/"));
    bool called = false;
    auto requester = std::make_unique<QObject>();
    loader.load(_server.url("/ok.png"), requester.get(), [&](const QImage&) { called = true; });
    requester.reset();
    // A second, living requester tells when the download is over.
    const auto image = fetch(loader, "/ok.png");
    ASSERT_TRUE(image.has_value());
    EXPECT_FALSE(called);
}

TEST_F(NetworkImageTest, TheCacheIsBoundedByBytesAndDropsTheLeastRecentlyUsed) {
    NetworkImageLoader::Limits small = limits();
    // Room for one of the two images (40×30 and 50×50 at 4 bytes a pixel), not both.
    small.cacheBytes = 50 * 50 * 4 + 100;
    NetworkImageLoader loader(small);
    loader.setServer(_server.url("/"));
    ASSERT_TRUE(fetch(loader, "/ok.png").has_value());
    ASSERT_TRUE(fetch(loader, "/other.png").has_value());
    EXPECT_LE(loader.cachedBytes(), small.cacheBytes);
    EXPECT_TRUE(loader.cached(_server.url("/ok.png")).isNull());
    EXPECT_FALSE(loader.cached(_server.url("/other.png")).isNull());
    ASSERT_TRUE(fetch(loader, "/ok.png").has_value());
    EXPECT_EQ(_server.requests("/ok.png"), 2);
}

TEST_F(NetworkImageTest, AvatarShowsTheImageOrFallsBackToItsIcon) {
    NetworkImageLoader loader(limits());
    loader.setServer(_server.url("/"));
    RoundAvatar avatar(12);
    avatar.setLoader(&loader);
    EXPECT_EQ(avatar.size(), QSize(24, 24));
    EXPECT_FALSE(avatar.hasImage());

    avatar.setImageUrl(_server.url("/ok.png"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return avatar.hasImage(); }, 5000));

    bool failed = false;
    QObject::connect(&avatar, &RoundAvatar::loaded, &avatar, [&](bool ok) { failed = !ok; });
    avatar.setImageUrl(_server.url("/broken.png"));
    EXPECT_FALSE(avatar.hasImage());
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed; }, 5000));
    EXPECT_FALSE(avatar.hasImage());

    // The circle holds the image's centre; the fallback paints the person icon on a tinted disc.
    const QImage fallback = avatar.grab().toImage();
    EXPECT_NE(fallback.pixelColor(12, 12), fallback.pixelColor(0, 0));
}

TEST_F(NetworkImageTest, ImageWidgetGoesThroughItsStates) {
    NetworkImageLoader loader(limits());
    loader.setServer(_server.url("/"));
    NetworkImage image;
    image.setLoader(&loader);
    EXPECT_EQ(image.state(), NetworkImage::State::Empty);
    image.setUrl(_server.url("/ok.png"));
    EXPECT_EQ(image.state(), NetworkImage::State::Loading);
    ASSERT_TRUE(QTest::qWaitFor([&] { return image.state() == NetworkImage::State::Loaded; }, 5000));
    EXPECT_EQ(image.sizeHint(), QSize(40, 30));
    image.setUrl(_server.url("/huge-streamed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return image.state() == NetworkImage::State::Failed; }, 5000));
}

// Whether the loader answers `url` at once with nothing, as it does for what it will not fetch.
bool refusedAtOnce(NetworkImageLoader& loader, const QUrl& url, ImageSource source) {
    bool answered = false;
    bool empty = false;
    QObject context;
    loader.load(
        url, &context,
        [&](const QImage& image) {
            answered = true;
            empty = image.isNull();
        },
        source);
    return answered && empty;
}

// A message's picture comes from the file store of the client's own server and from nowhere else:
// anything else is not asked for, and its widget shows it failed.
TEST_F(NetworkImageTest, MessagePicturesComeOnlyFromTheClientsServer) {
    NetworkImageLoader loader(limits());
    loader.setServer(QUrl("wss://chat.example.test/v1/ws"));
    const QUrl files("https://chat.example.test/v1/files/" + QString(64, QLatin1Char('a')));
    struct Case {
        QUrl url;
        bool fetched;
    };
    const Case cases[] = {
        {files, true},
        {QUrl("https://CHAT.example.test.:443/v1/files/x"), true},
        {QUrl("http://chat.example.test/v1/files/x"), false}, // port 80, not the server's 443
        {QUrl("https://chat.example.test:8443/v1/files/x"), false},
        {QUrl("https://files.example.test/v1/files/x"), false},
        {QUrl("https://user@chat.example.test/v1/files/x"), false},
        {QUrl("https://chat.example.test.evil.example/v1/files/x"), false},
        {_server.url("/ok.png"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loader.mayFetch(c.url, ImageSource::Server), c.fetched) << c.url.toString().toStdString();
        if (!c.fetched) {
            EXPECT_TRUE(refusedAtOnce(loader, c.url, ImageSource::Server)) << c.url.toString().toStdString();
        }
    }
    NetworkImage image;
    image.setLoader(&loader);
    image.setUrl(_server.url("/ok.png"));
    EXPECT_EQ(image.state(), NetworkImage::State::Failed);
    QTest::qWait(100);
    EXPECT_EQ(_server.requests("/ok.png"), 0) << "asked for a picture from elsewhere";

    // Without a server known, no message picture at all.
    NetworkImageLoader unset(limits());
    EXPECT_TRUE(refusedAtOnce(unset, files, ImageSource::Server));

    // A server on loopback: its own pictures come, and so do those of another loopback port (the
    // instances of a cluster on one machine); an avatar of the same server too.
    loader.setServer(QUrl("ws://127.0.0.1:" + QString::number(_server.url("/").port()) + "/v1/ws"));
    image.setUrl(_server.url("/other.png"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return image.state() == NetworkImage::State::Loaded; }, 5000));
    TestHttpServer another;
    another.route("/ok.png", {.body = pngBytes(40, 30)});
    EXPECT_TRUE(loader.mayFetch(another.url("/ok.png"), ImageSource::Server));
}

// An avatar may be any URL its person gave, but never makes the reader's machine ask its own
// network or itself, unless the server is there too.
TEST_F(NetworkImageTest, AvatarsOnTheReadersOwnNetworkAreNotFetched) {
    NetworkImageLoader loader(limits());
    loader.setServer(QUrl("wss://chat.example.test/v1/ws"));
    const QString port = QString::number(_server.url("/").port());
    const QStringList local = {
        "127.0.0.1:" + port,
        "127.8.9.10",
        "localhost:" + port,
        "LocalHost.:" + port,
        "app.localhost",
        "[::1]:" + port,
        "[::ffff:127.0.0.1]:" + port,
        "[::ffff:192.168.0.1]",
        "0.0.0.0:" + port,
        "10.0.0.1",
        "172.16.0.1",
        "172.31.255.254",
        "192.168.1.1",
        "169.254.169.254",
        "[fc00::1]",
        "[fd12:3456::1]",
        "[fe80::1]",
    };
    for (const QString& host : local) {
        const QUrl url("http://" + host + "/ok.png");
        EXPECT_FALSE(loader.mayFetch(url, ImageSource::Anywhere)) << host.toStdString();
        EXPECT_TRUE(refusedAtOnce(loader, url, ImageSource::Anywhere)) << host.toStdString();
    }
    for (const char* host : {"172.32.0.1", "192.169.0.1", "8.8.8.8", "[2001:db8::1]", "img.example.test"}) {
        EXPECT_TRUE(loader.mayFetch(QUrl(QString("https://") + host + "/a.png"), ImageSource::Anywhere))
            << host;
    }
    RoundAvatar avatar(12);
    avatar.setLoader(&loader);
    bool failed = false;
    QObject::connect(&avatar, &RoundAvatar::loaded, &avatar, [&](bool ok) { failed = !ok; });
    avatar.setImageUrl(_server.url("/ok.png"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed; }, 5000));
    EXPECT_FALSE(avatar.hasImage());

    // A name is looked up first: this machine's own name stands for one of its local addresses.
    const QString name = QHostInfo::localHostName();
    const QList<QHostAddress> addresses = QHostInfo::fromName(name).addresses();
    const bool nameIsLocal =
        !addresses.isEmpty() && std::all_of(addresses.begin(), addresses.end(),
                                            [](auto& a) { return isLocalNetworkHost(a.toString()); });
    if (nameIsLocal && !name.isEmpty()) {
        failed = false;
        avatar.setImageUrl(QUrl("http://" + name + ":" + port + "/other.png"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return failed; }, 5000));
        EXPECT_EQ(_server.requests("/other.png"), 0) << name.toStdString() << " was asked";
    }
    EXPECT_EQ(_server.requests("/ok.png"), 0);

    // A server on loopback: avatars on loopback come.
    loader.setServer(_server.url("/"));
    avatar.setImageUrl(QUrl("http://localhost:" + port + "/ok.png"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return avatar.hasImage(); }, 5000));
}

// A redirect is followed only where the first URL could have gone.
TEST_F(NetworkImageTest, ARedirectGoesNoFurtherThanTheFirstUrlCould) {
    _server.route("/moved.png",
                  {.status = 302, .body = {}, .headers = "Location: http://10.255.255.1:9/x.png\r\n"});
    _server.route("/here.png", {.status = 302, .body = {}, .headers = "Location: /ok.png\r\n"});
    NetworkImageLoader loader(limits());
    loader.setServer(_server.url("/"));
    test::MessageCapture log;
    const auto moved = fetch(loader, "/moved.png");
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(moved->isNull());
    EXPECT_TRUE(log.contains(QtWarningMsg, "redirected where it may not go"));
    const auto here = fetch(loader, "/here.png");
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(here->size(), QSize(40, 30)) << "a redirect on the same server is followed";
}

} // namespace
} // namespace lunvik::ui
