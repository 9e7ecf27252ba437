// The file store over HTTP against a real lunvik-cloud: uploads, downloads, ranges, content types,
// refusals, owners, and a crash in the middle of an upload.
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <boost/json/parse.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string patterned(std::uint64_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
    }
    return bytes;
}

std::string uniqueName(const std::string& prefix) {
    return "photos/" + prefix + "-" + newDocumentId() + ".bin";
}

HttpReply upload(std::uint16_t port, const std::string& token, const std::string& name,
                 const std::string& body) {
    HttpRequest request;
    request.method = "PUT";
    request.target = "/v1/files?name=" + percentEncode(name);
    request.headers = {{"Authorization", "Bearer " + token}};
    request.body = body;
    return httpRequest("127.0.0.1", port, request);
}

HttpReply metadata(std::uint16_t port, const std::string& token, const std::string& name) {
    HttpRequest request;
    request.target = "/v1/files?name=" + percentEncode(name);
    request.headers = {{"Authorization", "Bearer " + token}};
    return httpRequest("127.0.0.1", port, request);
}

json::object bodyJson(const HttpReply& reply) {
    try {
        return json::parse(reply.body).as_object();
    } catch (const std::exception&) {
        ADD_FAILURE() << "not a JSON object: " << reply.body;
        return {};
    }
}

std::string errorCodeOf(const HttpReply& reply) {
    auto body = bodyJson(reply);
    if (!body.contains("error")) {
        return "";
    }
    return std::string(body["error"].as_object()["code"].as_string());
}

std::string errorMessageOf(const HttpReply& reply) {
    auto body = bodyJson(reply);
    if (!body.contains("error")) {
        return "";
    }
    return std::string(body["error"].as_object()["message"].as_string());
}

// The path of a download URL (after http://HOST:PORT).
std::string pathOf(const std::string& url) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? url : url.substr(slash);
}

HttpReply download(std::uint16_t port, const std::string& url,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   const std::string& method = "GET") {
    HttpRequest request;
    request.method = method;
    request.target = pathOf(url);
    request.headers = std::move(headers);
    return httpRequest("127.0.0.1", port, request);
}

std::string urlOf(const HttpReply& reply) {
    auto body = bodyJson(reply);
    return body.contains("downloadUrl") ? std::string(body["downloadUrl"].as_string()) : std::string();
}

class CloudFiles : public CloudTest {
protected:
    std::uint16_t port() { return server().port(); }
};

TEST_F(CloudFiles, UploadedBytesComeBackUnchanged) {
    WsClient client = connect();
    const Account account = signUpNew(client, "files");
    for (std::uint64_t size : {0ull, 5ull, (3ull << 20) + 7}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string name = uniqueName("round");
        HttpRequest request;
        request.method = "PUT";
        request.target = "/v1/files?name=" + percentEncode(name);
        request.headers = {{"Authorization", "Bearer " + account.token}};
        request.sourceBytes = size;
        request.source = [](std::uint64_t offset, char* buffer, std::size_t n) {
            const std::string part = patterned(offset + n).substr(offset);
            std::copy(part.begin(), part.end(), buffer);
        };
        if (size < 1024) {
            request.source = nullptr;
            request.body = patterned(size);
        }
        const HttpReply put = httpRequest("127.0.0.1", port(), request);
        ASSERT_EQ(put.status, 200) << put.body;
        auto body = bodyJson(put);
        EXPECT_EQ(body["name"].as_string(), name);
        EXPECT_EQ(body["size"].to_number<std::uint64_t>(), size);
        EXPECT_EQ(body["contentType"].as_string(), "application/octet-stream");
        const std::string url = urlOf(put);
        EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port()) + "/v1/files/", 0), 0u) << url;

        const HttpReply got = download(port(), url);
        ASSERT_EQ(got.status, 200);
        EXPECT_EQ(got.body.size(), size);
        EXPECT_TRUE(got.body == patterned(size)) << "the bytes differ";
        EXPECT_EQ(got.header("content-length"), std::to_string(size));
        EXPECT_EQ(got.header("accept-ranges"), "bytes");
        EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(got.header("etag").empty());
        EXPECT_EQ(got.header("cache-control").rfind("private", 0), 0u);

        const HttpReply head = download(port(), url, {}, "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("content-length"), std::to_string(size));
        EXPECT_EQ(head.header("etag"), got.header("etag"));

        const HttpReply again = download(port(), url, {{"If-None-Match", got.header("etag")}});
        EXPECT_EQ(again.status, 304);
    }
}

TEST_F(CloudFiles, RefusedRequestsKeepNothing) {
    WsClient client = connect();
    const Account owner = signUpNew(client, "owner");
    WsClient otherClient = connect();
    const Account other = signUpNew(otherClient, "other");
    const std::string taken = uniqueName("taken");
    const HttpReply first = upload(port(), owner.token, taken, "the owner's bytes");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string takenUrl = urlOf(first);

    struct Case {
        std::string what;
        std::string method;
        std::string target;
        std::optional<std::string> token; // nullopt: no Authorization header
        std::string body;
        bool contentLength = true;
        std::optional<std::uint64_t> declared; // an announced length the client never sends
        int status;
        std::string code;
        std::optional<std::string> name; // a name that must stay absent afterwards
    };
    const auto put = [](const std::string& name) { return "/v1/files?name=" + percentEncode(name); };
    const std::string fresh = uniqueName("refused");
    const std::vector<Case> cases = {
        {"no session", "PUT", put(fresh), std::nullopt, "x", true, {}, 401, "unauthenticated", fresh},
        {"bad session",
         "PUT",
         put(fresh),
         std::string(64, '0'),
         "x",
         true,
         {},
         401,
         "unauthenticated",
         fresh},
        {"not a bearer token", "PUT", put(fresh), "", "x", true, {}, 401, "unauthenticated", fresh},
        {"no Content-Length", "PUT", put(fresh), owner.token, "", false, {}, 411, "invalid-argument", fresh},
        {"over the object limit", "PUT", put(fresh), owner.token, "", true, (100ull << 20) + 1, 413,
         "object-too-large", fresh},
        {"no name parameter", "PUT", "/v1/files", owner.token, "x", true, {}, 400, "invalid-argument", {}},
        {"empty name", "PUT", put(""), owner.token, "x", true, {}, 400, "invalid-argument", {}},
        {"control character",
         "PUT",
         put("a\x01"
             "b"),
         owner.token,
         "x",
         true,
         {},
         400,
         "invalid-argument",
         {}},
        {"DEL character", "PUT", put("a\x7f"), owner.token, "x", true, {}, 400, "invalid-argument", {}},
        {"1,025 bytes",
         "PUT",
         put(std::string(1025, 'n')),
         owner.token,
         "x",
         true,
         {},
         400,
         "invalid-argument",
         {}},
        {"a . segment", "PUT", put("a/./b"), owner.token, "x", true, {}, 400, "invalid-argument", {}},
        {"a .. segment", "PUT", put("a/../b"), owner.token, "x", true, {}, 400, "invalid-argument", {}},
        {"only ..", "PUT", put(".."), owner.token, "x", true, {}, 400, "invalid-argument", {}},
        {"climbing out", "PUT", put("../x"), owner.token, "x", true, {}, 400, "invalid-argument", {}},
        {"invalid UTF-8", "PUT", put("caf\xc3"), owner.token, "x", true, {}, 400, "invalid-argument", {}},
        {"UTF-16 surrogate",
         "PUT",
         put("\xed\xa0\x80"),
         owner.token,
         "x",
         true,
         {},
         400,
         "invalid-argument",
         {}},
        {"bad percent escape",
         "PUT",
         "/v1/files?name=%zz",
         owner.token,
         "x",
         true,
         {},
         400,
         "invalid-argument",
         {}},
        {"another account's name",
         "PUT",
         put(taken),
         other.token,
         "stolen",
         true,
         {},
         403,
         "permission-denied",
         {}},
        {"unknown download token",
         "GET",
         "/v1/files/" + std::string(64, 'a'),
         std::nullopt,
         "",
         true,
         {},
         404,
         "not-found",
         {}},
        {"malformed download token",
         "GET",
         "/v1/files/..%2F..%2Ffiles.sqlite",
         std::nullopt,
         "",
         true,
         {},
         404,
         "not-found",
         {}},
        {"metadata without session",
         "GET",
         put(taken),
         std::nullopt,
         "",
         true,
         {},
         401,
         "unauthenticated",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        if (c.token) {
            request.headers = {{"Authorization", c.token->empty() ? "Basic dXNlcg==" : "Bearer " + *c.token}};
        }
        request.body = c.body;
        request.contentLength = c.contentLength;
        request.declaredLength = c.declared;
        request.expectContinue = c.declared.has_value();
        const HttpReply reply = httpRequest("127.0.0.1", port(), request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(errorCodeOf(reply), c.code) << reply.body;
        if (c.name) {
            EXPECT_EQ(metadata(port(), owner.token, *c.name).status, 404) << "the refused object was kept";
        }
    }

    // The owner's object is as it was.
    const HttpReply still = download(port(), takenUrl);
    EXPECT_EQ(still.status, 200);
    EXPECT_EQ(still.body, "the owner's bytes");

    // Nothing reached the file system outside the store's own folders, and no name became a path.
    const fs::path data = server().dataDir();
    EXPECT_FALSE(fs::exists(data / "x"));
    EXPECT_FALSE(fs::exists(data.parent_path() / "x"));
    EXPECT_FALSE(fs::exists(data / "files" / "x"));
    for (const auto& entry : fs::recursive_directory_iterator(data / "files")) {
        const auto relative = fs::relative(entry.path(), data / "files").string();
        const bool expected =
            relative == "tmp" || relative == "objects" || relative.rfind("objects/", 0) == 0;
        EXPECT_TRUE(expected) << relative;
        if (relative.rfind("objects/", 0) == 0) {
            EXPECT_EQ(entry.path().filename().string().find_first_not_of("0123456789abcdef"),
                      std::string::npos)
                << relative;
        }
    }
}

TEST_F(CloudFiles, TheOwnerReplacesBytesUnderTheSameUrl) {
    WsClient client = connect();
    const Account owner = signUpNew(client, "replacer");
    const std::string name = uniqueName("replaced");
    const HttpReply first = upload(port(), owner.token, name, "first version");
    ASSERT_EQ(first.status, 200) << first.body;
    const HttpReply before = download(port(), urlOf(first));

    const HttpReply second = upload(port(), owner.token, name, "the second, longer version");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(urlOf(second), urlOf(first));
    const HttpReply after = download(port(), urlOf(first));
    EXPECT_EQ(after.body, "the second, longer version");
    EXPECT_NE(after.header("etag"), before.header("etag"));
    EXPECT_EQ(download(port(), urlOf(first), {{"If-None-Match", before.header("etag")}}).status, 200);
}

TEST_F(CloudFiles, MetadataIsForTheOwnerOnly) {
    WsClient client = connect();
    const Account owner = signUpNew(client, "meta");
    WsClient otherClient = connect();
    const Account other = signUpNew(otherClient, "nosy");
    const std::string name = uniqueName("meta");
    const HttpReply put = upload(port(), owner.token, name, "metadata");
    ASSERT_EQ(put.status, 200) << put.body;

    const HttpReply own = metadata(port(), owner.token, name);
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(bodyJson(own), bodyJson(put));
    const HttpReply others = metadata(port(), other.token, name);
    EXPECT_EQ(others.status, 404);
    EXPECT_EQ(errorCodeOf(others), "not-found");
    EXPECT_EQ(metadata(port(), owner.token, uniqueName("never")).status, 404);
}

TEST_F(CloudFiles, SingleRangesAreServed) {
    WsClient client = connect();
    const Account owner = signUpNew(client, "ranges");
    const std::string bytes = patterned(1000);
    const HttpReply put = upload(port(), owner.token, uniqueName("ranges"), bytes);
    ASSERT_EQ(put.status, 200) << put.body;
    const std::string url = urlOf(put);

    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"bytes=0-9", 206, "bytes 0-9/1000", bytes.substr(0, 10)},
        {"bytes=990-", 206, "bytes 990-999/1000", bytes.substr(990)},
        {"bytes=-25", 206, "bytes 975-999/1000", bytes.substr(975)},
        {"bytes=-5000", 206, "bytes 0-999/1000", bytes},
        {"bytes=500-100000", 206, "bytes 500-999/1000", bytes.substr(500)},
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=2000-3000", 416, "bytes */1000", ""},
        {"bytes=0-1,5-6", 200, "", bytes},
        {"items=0-1", 200, "", bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const HttpReply reply = download(port(), url, {{"Range", c.range}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-range"), c.contentRange);
        EXPECT_TRUE(reply.body == c.body) << reply.body.size() << " bytes";
    }
}

TEST_F(CloudFiles, ContentTypesAreSniffedFromTheFirstBytes) {
    WsClient client = connect();
    const Account owner = signUpNew(client, "types");
    struct Case {
        std::string what;
        std::string head;
        std::string type;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"JPEG", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
        {"GIF87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
        {"GIF89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
        {"WebP", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"BMP", "BM\x3a\0\0\0\0\0"s, "image/bmp"},
        {"TIFF little-endian", "II*\0\x08\0\0\0"s, "image/tiff"},
        {"TIFF big-endian", "MM\0*\0\0\0\x08"s, "image/tiff"},
        {"text", "hello, \"world\"", "application/octet-stream"},
        {"RIFF but not WebP", "RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "docs/" + newDocumentId() + "/r\xc3\xa9sum\xc3\xa9 \"" + c.what + "\".dat";
        const HttpReply put = upload(port(), owner.token, name, c.head + std::string(100, 'z'));
        ASSERT_EQ(put.status, 200) << put.body;
        EXPECT_EQ(bodyJson(put)["contentType"].as_string(), c.type);
        const HttpReply got = download(port(), urlOf(put));
        EXPECT_TRUE(got.body == c.head + std::string(100, 'z')) << "the bytes differ";
        EXPECT_EQ(got.header("content-type"), c.type);
        const std::string disposition = got.header("content-disposition");
        if (c.type.rfind("image/", 0) == 0) {
            EXPECT_EQ(disposition, "");
        } else {
            const std::string last = "r\xc3\xa9sum\xc3\xa9 \"" + c.what + "\".dat";
            EXPECT_EQ(disposition, "attachment; filename=\"r__sum__ _" + c.what +
                                       "_.dat\"; filename*=UTF-8''" + percentEncode(last));
        }
    }
}

TEST_F(CloudFiles, DownloadsCarryTheSentNameAndATypeFromIt) {
    WsClient client = connect();
    const Account owner = signUpNew(client, "names");
    struct Case {
        std::string last; // the object name's last segment
        std::string type;
        std::string plain; // filename="..."
        std::string exact; // filename*=UTF-8''...
    };
    const std::vector<Case> cases = {
        {"1798987626301_plan.pdf", "application/pdf", "plan.pdf", "plan.pdf"},
        {"1798987626301_\xc3\x96zet raporu.DOCX",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "__zet raporu.DOCX",
         "%C3%96zet%20raporu.DOCX"},
        {"1798987626301_2024_notlar.txt", "text/plain; charset=utf-8", "2024_notlar.txt", "2024_notlar.txt"},
        {"1798987626301_arsiv.tar.gz", "application/gzip", "arsiv.tar.gz", "arsiv.tar.gz"},
        // Pages and scripts stay downloads, whatever their name says.
        {"1798987626301_sayfa.html", "application/octet-stream", "sayfa.html", "sayfa.html"},
        {"1798987626301_cizim.svg", "application/octet-stream", "cizim.svg", "cizim.svg"},
        {"1798987626301_", "application/octet-stream", "1798987626301_", "1798987626301_"},
        {"uzantisiz", "application/octet-stream", "uzantisiz", "uzantisiz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        const std::string name = "files/" + newDocumentId() + "/" + c.last;
        const std::string bytes = "%PDF-1.7 or anything that is not an image";
        const HttpReply put = upload(port(), owner.token, name, bytes);
        ASSERT_EQ(put.status, 200) << put.body;
        EXPECT_EQ(bodyJson(put)["contentType"].as_string(), c.type);
        const HttpReply got = download(port(), urlOf(put));
        EXPECT_TRUE(got.body == bytes) << "the bytes differ";
        EXPECT_EQ(got.header("content-type"), c.type);
        EXPECT_EQ(got.header("content-disposition"),
                  "attachment; filename=\"" + c.plain + "\"; filename*=UTF-8''" + c.exact);
    }
}

TEST(CloudFilesCrash, AKilledUploadLeavesNoObjectAndNoTemporaryFile) {
    ServerProcess server;
    WsClient client;
    client.connect(server.host(), server.port());
    const Account account = client.signUp(uniqueEmail("crash"), std::string(kPassword));
    const std::string name = uniqueName("crash");

    HttpConnection connection(server.host(), server.port());
    HttpRequest request;
    request.method = "PUT";
    request.target = "/v1/files?name=" + percentEncode(name);
    request.headers = {{"Authorization", "Bearer " + account.token}};
    request.declaredLength = 1u << 20;
    connection.sendHead(request);
    const std::string half = patterned(1u << 19);
    ASSERT_TRUE(connection.sendBytes(half.data(), half.size()));

    // Wait until the server holds the half upload on disk (a sync point, not a time limit).
    const fs::path tmp = server.dataDir() / "files" / "tmp";
    auto pendingFiles = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            n += entry.is_regular_file() && fs::file_size(entry.path()) > 0 ? 1 : 0;
        }
        return n;
    };
    for (int i = 0; i < 2000 && pendingFiles() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pendingFiles(), 1u) << "the upload never reached the disk";

    EXPECT_EQ(server.kill9(), 128 + 9);
    connection.close();
    server.restart();

    EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary file survived the restart";
    EXPECT_TRUE(fs::is_empty(server.dataDir() / "files" / "objects"));
    EXPECT_EQ(metadata(server.port(), account.token, name).status, 404);
    // And the store still works.
    const HttpReply put = upload(server.port(), account.token, name, "after the crash");
    EXPECT_EQ(put.status, 200) << put.body;
}

} // namespace
} // namespace lunvik::test

namespace lunvik::test {
namespace {

class CloudFilesLimits : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--max-object-bytes",        "1000", "--max-account-bytes", "1500",
                             "--max-uploads-per-account", "1"};
        startServer(options);
    }
};

TEST_F(CloudFilesLimits, AccountTotalsAndUploadsAtOnceAreBounded) {
    WsClient client = connect();
    const Account owner = signUpNew(client, "limits");
    const std::uint16_t port = server().port();
    const std::string first = uniqueName("first");
    ASSERT_EQ(upload(port, owner.token, first, std::string(800, 'a')).status, 200);
    const HttpReply second = upload(port, owner.token, uniqueName("second"), std::string(800, 'b'));
    EXPECT_EQ(second.status, 413) << second.body;
    EXPECT_EQ(errorCodeOf(second), "quota-exceeded");
    EXPECT_EQ(errorMessageOf(second), "The account's objects would pass 1500 bytes.");
    // Over the object's own limit: the same status, a code of its own.
    const HttpReply large = upload(port, owner.token, uniqueName("large"), std::string(1001, 'l'));
    EXPECT_EQ(large.status, 413) << large.body;
    EXPECT_EQ(errorCodeOf(large), "object-too-large");
    EXPECT_EQ(errorMessageOf(large), "The object is larger than 1000 bytes.");
    // Replaced bytes stop counting: 900 in place of 800 fits.
    EXPECT_EQ(upload(port, owner.token, first, std::string(900, 'c')).status, 200);

    // One upload under way: a second one at the same time is refused.
    HttpConnection slow("127.0.0.1", port);
    HttpRequest request;
    request.method = "PUT";
    request.target = "/v1/files?name=" + percentEncode(uniqueName("slow"));
    request.headers = {{"Authorization", "Bearer " + owner.token}};
    request.declaredLength = 100;
    request.expectContinue = true;
    slow.sendHead(request);
    ASSERT_EQ(slow.readReply(false, true).status, 100) << "the server takes the upload";
    const HttpReply busy = upload(port, owner.token, uniqueName("busy"), "x");
    EXPECT_EQ(busy.status, 429) << busy.body;
    EXPECT_EQ(errorCodeOf(busy), "resource-exhausted");
    const std::string rest(100, 's');
    ASSERT_TRUE(slow.sendBytes(rest.data(), rest.size()));
    EXPECT_EQ(slow.readReply().status, 200);
}

} // namespace
} // namespace lunvik::test
