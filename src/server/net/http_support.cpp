#include "server/net/http_support.h"

#include "core/percent_encoding.h"
#include "server/push/push.h"

namespace lunvik::server::net {

using core::percentDecode;

// The value of `key` in the query part of `target` (decoded); nullopt when absent or badly encoded.
std::optional<std::string> queryValue(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
            return percentDecode(pair.substr(key.size() + 1));
        }
        if (pair == key) {
            return std::string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> bearerToken(const http::fields& fields) {
    std::string_view value = fields[http::field::authorization];
    constexpr std::string_view kScheme = "bearer ";
    if (value.size() <= kScheme.size() || !beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    return std::string(value.substr(kScheme.size()));
}

std::optional<http::response<http::string_body>>
refusedWithoutAdminKey(const http::request<http::string_body>& request, std::string_view adminKey) {
    const std::optional<std::string> offered = bearerToken(request);
    if (offered && adminKeyMatches(adminKey, *offered)) {
        return std::nullopt;
    }
    auto response = errorResponse(request.version(), 401, "unauthenticated",
                                  offered ? "The admin key is wrong." : "The request needs the admin key.",
                                  request.keep_alive());
    response.set(http::field::www_authenticate, "Bearer");
    return response;
}

http::response<http::string_body> jsonResponse(unsigned version, http::status status,
                                               const boost::json::value& body, bool keepAlive) {
    http::response<http::string_body> response{status, version};
    commonHeaders(response, keepAlive);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = boost::json::serialize(body) + "\n";
    response.prepare_payload();
    return response;
}

http::response<http::string_body> errorResponse(unsigned version, int status, std::string_view code,
                                                std::string_view message, bool keepAlive) {
    boost::json::object error{{"code", code}, {"message", message}};
    return jsonResponse(version, static_cast<http::status>(status), boost::json::object{{"error", error}},
                        keepAlive);
}

http::response<http::string_body> plainResponse(const http::request<http::string_body>& request,
                                                http::status status, std::string body) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "lunvik-cloud");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

} // namespace lunvik::server::net
