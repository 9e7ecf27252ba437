#include "server/net/file_routes.h"

#include "core/percent_encoding.h"
#include "server/accounts/accounts.h"
#include "server/base/log.h"
#include "server/files/content_types.h"
#include "server/files/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lunvik::server::net {
namespace {

using core::percentEncode;

template <class T>
awaitable<std::optional<T>> onWorker(FileStore& files, asio::any_io_executor ex, std::function<T()> work,
                                     FileStore::Lane lane = FileStore::Lane::Quick) {
    // nullopt when the work threw.
    StrandSlot<std::optional<T>> wait(ex);
    auto done = wait.poster();
    std::function<void()> job = [done, work = std::move(work)] {
        try {
            done(work());
        } catch (const std::exception& e) {
            log::error(std::string("files: ") + e.what());
            done(std::nullopt);
        }
    };
    files.post(std::move(job), lane);
    auto result = co_await wait.result();
    co_return result;
}

// host[:port] characters only, so that a Host header cannot bend a download URL into something else.
bool plausibleHost(std::string_view host) {
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
               c == ']';
    });
}

template <class Stream>
boost::json::object describe(const FileObject& object, const Services& services,
                             const http::fields& request) {
    std::string host;
    if (services.files->options().publicHost) {
        host = *services.files->options().publicHost;
    } else if (plausibleHost(request[http::field::host])) {
        host = std::string(request[http::field::host]);
    } else {
        host = services.boundAddress;
    }
    return boost::json::object{{"name", object.name},
                               {"size", object.size},
                               {"contentType", object.contentType},
                               {"downloadUrl", std::string(kSecure<Stream> ? "https://" : "http://") + host +
                                                   "/v1/files/" + object.token}};
}

} // namespace

// After an early reply the rest of a body is not read: stop sending, drain a little so that the
// reply is not lost to a reset, then close.
template <class Stream> awaitable<void> lingerAndClose(Stream& stream, beast::flat_buffer& buffer) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    while (!ec && drained < (1u << 20)) {
        buffer.clear();
        std::size_t n = co_await beast::get_lowest_layer(stream).async_read_some(
            buffer.prepare(64 * 1024), asio::redirect_error(use_awaitable, ec));
        drained += n;
    }
    beast::get_lowest_layer(stream).socket().close(ec);
}

// A transfer's buffer: a 1 MiB one moved no more bytes a second here than this, and 500 stalled
// downloads held 500 of them.
constexpr std::size_t kTransferChunk = 64 * 1024;
constexpr std::size_t kRemoteTransferChunk = 1024 * 1024;

std::string_view transferRefusal(TransferLimits::Refusal why) {
    return why == TransferLimits::Refusal::Address
               ? "Too many uploads and downloads at once from this address."
               : "The server is moving as many files as it can at once; try again shortly.";
}

// PUT /v1/files?name=...: false when the connection must close.
template <class Stream>
awaitable<bool> serveUpload(Stream& stream, beast::flat_buffer& buffer, FileHead& head,
                            const Services& services, const std::string& address) {
    const auto& request = head.get();
    const unsigned version = request.version();
    const auto announced = head.content_length();
    const std::optional<std::uint64_t> length =
        announced && !head.chunked() ? std::optional<std::uint64_t>(*announced) : std::nullopt;
    const bool bodyComing = head.chunked() || (length && *length > 0);
    beast::error_code ec;
    auto refuse = [&](int status, std::string_view code, std::string_view message) {
        return errorResponse(version, status, code, message, false);
    };
    std::optional<http::response<http::string_body>> failure;
    std::optional<std::string> name = queryValue(request.target(), "name");
    std::optional<std::string> token = bearerToken(request);
    std::string uid;
    TransferLimits::Slot slot = services.files->transfers().acquire(address);
    if (!slot) {
        failure = refuse(429, "resource-exhausted", transferRefusal(slot.refusal()));
    } else if (!token) {
        failure = refuse(401, "unauthenticated", "The request needs a session token.");
    } else if (!name) {
        failure = refuse(400, "invalid-argument", "The request needs a percent-encoded name parameter.");
    } else if (!length) {
        failure = refuse(411, "invalid-argument", "The upload needs a Content-Length.");
    } else {
        Accounts& accounts = services.accounts;
        std::function<AuthResult()> resume = [&accounts, t = *token] { return accounts.resume(t); };
        auto auth = co_await onWorker<AuthResult>(*services.files, stream.get_executor(), std::move(resume));
        if (!auth || !std::holds_alternative<AuthOutcome>(*auth)) {
            failure = refuse(401, "unauthenticated", "The session token is not valid.");
        } else {
            uid = std::get<AuthOutcome>(*auth).user.uid;
        }
    }
    std::unique_ptr<Upload> upload;
    if (!failure) {
        FileStore& files = *services.files;
        using Begun = std::variant<std::unique_ptr<Upload>, FileError>;
        std::function<Begun()> begin = [&files, uid, n = *name, len = *length] {
            return files.begin(uid, n, len);
        };
        auto begun = co_await onWorker<Begun>(files, stream.get_executor(), std::move(begin));
        if (!begun) {
            failure = refuse(503, "unavailable", "The file store cannot take the upload now.");
        } else if (auto* e = std::get_if<FileError>(&*begun)) {
            failure = refuse(e->status, e->code, e->message);
        } else {
            upload = std::move(std::get<std::unique_ptr<Upload>>(*begun));
        }
    }
    if (failure) {
        failure->keep_alive(!bodyComing && request.keep_alive());
        co_await http::async_write(stream, *failure, asio::redirect_error(use_awaitable, ec));
        if (!ec && bodyComing) {
            co_await lingerAndClose(stream, buffer);
        }
        co_return !ec && !bodyComing && request.keep_alive();
    }

    if (beast::iequals(request[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        co_await http::async_write(stream, proceed, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return false;
        }
    }
    const bool keepAlive = request.keep_alive();
    // The body (its length is known: chunked uploads were refused) goes straight from the socket
    // into the file in large reads; Beast's parser would pass it through its buffer 64 KiB at a time.
    const TransferPace pace = services.files->transfers().pace();
    std::uint64_t remaining = *length;
    const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
    if (early > 0) {
        if (!upload->write(static_cast<const char*>(buffer.data().data()), early)) {
            auto response = refuse(503, "unavailable", "The file store could not keep the object.");
            co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
            co_return false;
        }
        buffer.consume(early);
        remaining -= early;
    }
    std::vector<char> chunk(kTransferChunk);
    while (remaining > 0) {
        beast::get_lowest_layer(stream).expires_at(pace.deadline(*length - remaining));
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), remaining));
        const std::size_t got = co_await stream.async_read_some(asio::buffer(chunk.data(), want),
                                                                asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return false; // the upload object goes, and its temporary file with it
        }
        if (!upload->write(chunk.data(), got)) {
            auto response = refuse(503, "unavailable", "The file store could not keep the object.");
            co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
            co_return false;
        }
        remaining -= got;
    }

    FileStore& files = *services.files;
    using Finished = std::variant<FileObject, FileError>;
    Upload* raw = upload.get();
    std::function<Finished()> finish = [&files, raw] { return files.finish(*raw); };
    auto finished =
        co_await onWorker<Finished>(files, stream.get_executor(), std::move(finish), FileStore::Lane::Copy);
    // The body is in: the reply has a time of its own, however long the sync took.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    http::response<http::string_body> response;
    if (!finished) {
        response = errorResponse(version, 503, "unavailable", "The file store could not keep the object.",
                                 keepAlive);
    } else if (auto* e = std::get_if<FileError>(&*finished)) {
        response = errorResponse(version, e->status, e->code, e->message, keepAlive);
    } else {
        const auto& object = std::get<FileObject>(*finished);
        response =
            jsonResponse(version, http::status::ok, describe<Stream>(object, services, request), keepAlive);
        log::debug("files: stored " + std::to_string(object.size) + " bytes for " + object.owner);
    }
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
    co_return !ec && keepAlive;
}

// GET /v1/files?name=...: the caller's own object.
template <class Stream>
awaitable<http::response<http::string_body>> serveMetadata(const http::request<http::string_body>& request,
                                                           const Services& services,
                                                           asio::any_io_executor ex) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    std::optional<std::string> name = queryValue(request.target(), "name");
    std::optional<std::string> token = bearerToken(request);
    if (!token) {
        co_return errorResponse(version, 401, "unauthenticated", "The request needs a session token.",
                                keepAlive);
    }
    if (!name) {
        co_return errorResponse(version, 400, "invalid-argument",
                                "The request needs a percent-encoded name parameter.", keepAlive);
    }
    Accounts& accounts = services.accounts;
    FileStore& files = *services.files;
    using Found = std::variant<FileObject, FileError>;
    std::function<Found()> look = [&accounts, &files, t = *token, n = *name]() -> Found {
        auto auth = accounts.resume(t);
        auto* ok = std::get_if<AuthOutcome>(&auth);
        if (!ok) {
            return FileError{401, "unauthenticated", "The session token is not valid."};
        }
        if (auto object = files.find(ok->user.uid, n)) {
            return *object;
        }
        return FileError{404, "not-found", "No object of that name."};
    };
    auto found = co_await onWorker<Found>(files, ex, std::move(look));
    if (!found) {
        co_return errorResponse(version, 503, "unavailable", "The file store cannot answer now.", keepAlive);
    }
    if (auto* e = std::get_if<FileError>(&*found)) {
        co_return errorResponse(version, e->status, e->code, e->message, keepAlive);
    }
    co_return jsonResponse(version, http::status::ok,
                           describe<Stream>(std::get<FileObject>(*found), services, request), keepAlive);
}

namespace {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// A single "bytes=a-b", "a-" or "-n" of an object of `size` bytes: nullopt for the whole object
// (absent, several ranges or a form not understood), count 0 with first == size when unsatisfiable.
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
    unsatisfiable = false;
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit || header.find(',') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view bounds = header.substr(kUnit.size());
    auto dash = bounds.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    auto number = [](std::string_view text, std::uint64_t& out) {
        if (text.empty() || text.size() > 19 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        out = std::stoull(std::string(text));
        return true;
    };
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::string_view left = bounds.substr(0, dash);
    std::string_view right = bounds.substr(dash + 1);
    if (left.empty()) {
        if (!number(right, b)) {
            return std::nullopt;
        }
        if (b == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        b = std::min(b, size);
        return ByteRange{size - b, b};
    }
    if (!number(left, a)) {
        return std::nullopt;
    }
    if (right.empty()) {
        b = size == 0 ? 0 : size - 1;
    } else if (!number(right, b) || b < a) {
        return std::nullopt;
    }
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    b = std::min(b, size - 1);
    return ByteRange{a, b - a + 1};
}

// The name the person sent: the object's last segment after the time prefix that keeps names
// unique ("1798987626301_plan.pdf" -> "plan.pdf").
std::string_view sentName(std::string_view name) {
    auto slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto digits = last.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string_view::npos && last[digits] == '_' && digits + 1 < last.size()) {
        last.remove_prefix(digits + 1);
    }
    return last;
}

// filename="..." keeps printable ASCII but quotes and backslashes; filename* has the exact name
// (RFC 6266).
std::string contentDisposition(std::string_view name) {
    std::string_view last = sentName(name);
    if (last.empty()) {
        last = "download";
    }
    std::string plain;
    for (char c : last) {
        auto u = static_cast<unsigned char>(c);
        plain += (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') ? '_' : c;
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + percentEncode(last);
}

struct Opened {
    std::optional<FileObject> object;
    std::shared_ptr<ObjectReader> reader;
};

} // namespace

// GET or HEAD /v1/files/<token>; false when the connection must close.
template <class Stream>
awaitable<bool> serveDownload(Stream& stream, const http::request<http::string_body>& request,
                              std::string token, const Services& services, const std::string& address) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    FileStore& files = *services.files;
    beast::error_code ec;
    TransferLimits::Slot slot = files.transfers().acquire(address);
    if (!slot) {
        auto response =
            errorResponse(version, 429, "resource-exhausted", transferRefusal(slot.refusal()), keepAlive);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    const TransferPace pace = files.transfers().pace();
    std::optional<FileObject> object;
    std::shared_ptr<ObjectReader> file;
    // A re-upload may remove the old bytes between the look-up and the open: look again once.
    for (int attempt = 0; attempt < 2 && !file; ++attempt) {
        std::function<Opened()> look = [&files, token] {
            Opened o{files.byToken(token), nullptr};
            if (o.object) {
                o.reader = files.open(*o.object);
            }
            return o;
        };
        auto found = co_await onWorker<Opened>(files, stream.get_executor(), std::move(look));
        object = found ? std::move(found->object) : std::nullopt;
        if (!object) {
            break;
        }
        file = found->reader;
    }
    if (!object || !file) {
        auto response = errorResponse(version, 404, "not-found", "No object at this address.", keepAlive);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    const std::string etag = "\"" + object->key + "\"";
    const std::uint64_t size = object->size;
    auto headers = [&](auto& response) {
        commonHeaders(response, keepAlive);
        response.set(http::field::etag, etag);
        response.set(http::field::accept_ranges, "bytes");
        response.set("X-Content-Type-Options", "nosniff");
        response.set(http::field::cache_control, "private, max-age=300");
        // Objects kept before their type was taken from the name get it now.
        response.set(http::field::content_type, object->contentType == "application/octet-stream"
                                                    ? typeByName(sentName(object->name))
                                                    : object->contentType);
        if (object->contentType.rfind("image/", 0) != 0) {
            response.set(http::field::content_disposition, contentDisposition(object->name));
        }
    };
    if (request[http::field::if_none_match] == etag) {
        http::response<http::empty_body> response{http::status::not_modified, version};
        headers(response);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    bool unsatisfiable = false;
    std::optional<ByteRange> range;
    if (request.count(http::field::range) != 0) {
        range = parseRange(request[http::field::range], size, unsatisfiable);
    }
    if (unsatisfiable) {
        http::response<http::empty_body> response{http::status::range_not_satisfiable, version};
        headers(response);
        response.set(http::field::content_range, "bytes */" + std::to_string(size));
        response.content_length(0);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    const ByteRange part = range ? *range : ByteRange{0, size};
    http::response<http::buffer_body> response{range ? http::status::partial_content : http::status::ok,
                                               version};
    headers(response);
    if (range) {
        response.set(http::field::content_range, "bytes " + std::to_string(part.first) + "-" +
                                                     std::to_string(part.first + part.count - 1) + "/" +
                                                     std::to_string(size));
    }
    response.content_length(part.count);
    const bool head = request.method() == http::verb::head;
    response.body().data = nullptr;
    response.body().more = !head && part.count > 0;
    http::response_serializer<http::buffer_body> serializer{response};
    if (head) {
        serializer.split(true);
        co_await http::async_write_header(stream, serializer, asio::redirect_error(use_awaitable, ec));
        co_return !ec && keepAlive;
    }
    beast::get_lowest_layer(stream).expires_at(pace.deadline(0));
    co_await http::async_write_header(stream, serializer, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return false;
    }
    // Another server's bytes come a round trip at a time: in larger pieces.
    std::vector<char> chunk(file->remote() ? kRemoteTransferChunk : kTransferChunk);
    std::uint64_t offset = part.first;
    std::uint64_t remaining = part.count;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), remaining));
        long long n = -1;
        if (file->remote()) {
            // Another server's bytes: the wait stays off this thread.
            std::function<long long()> pull = [file, &chunk, offset, want] {
                return file->read(offset, chunk.data(), want);
            };
            auto got = co_await onWorker<long long>(files, stream.get_executor(), std::move(pull));
            n = got.value_or(-1);
        } else {
            n = file->read(offset, chunk.data(), want);
        }
        if (n <= 0) {
            if (n == 0) {
                log::error("files: cannot read an object: short file");
            }
            co_return false;
        }
        remaining -= static_cast<std::uint64_t>(n);
        // Written a transfer chunk at a time, each with its own time: a reader that stops is cut off
        // as soon as with small reads.
        for (std::size_t sent = 0; sent < static_cast<std::size_t>(n);) {
            const std::size_t size = std::min(kTransferChunk, static_cast<std::size_t>(n) - sent);
            response.body().data = chunk.data() + sent;
            response.body().size = size;
            response.body().more = remaining > 0 || sent + size < static_cast<std::size_t>(n);
            beast::get_lowest_layer(stream).expires_at(pace.deadline(offset - part.first, size));
            co_await http::async_write(stream, serializer, asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                co_return false;
            }
            sent += size;
            offset += size;
        }
    }
    if (!serializer.is_done()) {
        beast::get_lowest_layer(stream).expires_at(pace.deadline(part.count));
        response.body().data = nullptr;
        response.body().size = 0;
        response.body().more = false;
        co_await http::async_write(stream, serializer, asio::redirect_error(use_awaitable, ec));
    }
    co_return !ec && keepAlive;
}

template awaitable<bool> serveUpload<PlainStream>(PlainStream&, beast::flat_buffer&, FileHead&,
                                                  const Services&, const std::string&);
template awaitable<bool> serveUpload<TlsStream>(TlsStream&, beast::flat_buffer&, FileHead&, const Services&,
                                                const std::string&);
template awaitable<http::response<http::string_body>>
serveMetadata<PlainStream>(const http::request<http::string_body>&, const Services&, asio::any_io_executor);
template awaitable<http::response<http::string_body>>
serveMetadata<TlsStream>(const http::request<http::string_body>&, const Services&, asio::any_io_executor);
template awaitable<bool> serveDownload<PlainStream>(PlainStream&, const http::request<http::string_body>&,
                                                    std::string, const Services&, const std::string&);
template awaitable<bool> serveDownload<TlsStream>(TlsStream&, const http::request<http::string_body>&,
                                                  std::string, const Services&, const std::string&);
template awaitable<void> lingerAndClose<PlainStream>(PlainStream&, beast::flat_buffer&);
template awaitable<void> lingerAndClose<TlsStream>(TlsStream&, beast::flat_buffer&);

} // namespace lunvik::server::net
