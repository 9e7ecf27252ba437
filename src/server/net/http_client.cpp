// The push command's HTTP client: one POST to a running server's admin route.
#include "server/net/http_client.h"

#include "server/net/http_support.h"

#include <stdexcept>

namespace lunvik::server {

using namespace net;

HttpAnswer postJson(const std::string& url, const std::string& bearer, const std::string& body) {
    std::string_view rest = url;
    bool secure = false;
    if (rest.starts_with("https://")) {
        secure = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        throw std::runtime_error("the URL must begin with http:// or https://: " + url);
    }
    const auto slash = rest.find('/');
    const std::string authority(rest.substr(0, slash));
    const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::string host = authority;
    std::string port = secure ? "443" : "80";
    if (const auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        throw std::runtime_error("no host in " + url);
    }

    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, authority);
    request.set(http::field::user_agent, "lunvik-cloud");
    request.set(http::field::content_type, "application/json");
    request.set(http::field::authorization, "Bearer " + bearer);
    request.body() = body;
    request.prepare_payload();

    asio::io_context io;
    tcp::resolver resolver(io);
    beast::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) {
        throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
    }
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    auto exchange = [&](auto& stream) {
        http::write(stream, request, ec);
        if (!ec) {
            http::read(stream, buffer, response, ec);
        }
        if (ec) {
            throw std::runtime_error("no answer from " + authority + ": " + ec.message());
        }
    };
    if (secure) {
        ssl::context tlsContext(ssl::context::tls_client);
        tlsContext.set_default_verify_paths();
        tlsContext.set_verify_mode(ssl::verify_peer);
        TlsStream stream(io, tlsContext);
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
            throw std::runtime_error("cannot name the TLS host " + host);
        }
        stream.set_verify_callback(ssl::host_name_verification(host));
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        beast::get_lowest_layer(stream).connect(endpoints, ec);
        if (!ec) {
            stream.handshake(ssl::stream_base::client, ec);
        }
        if (ec) {
            throw std::runtime_error("cannot connect to " + authority + ": " + ec.message());
        }
        exchange(stream);
    } else {
        PlainStream stream(io);
        stream.expires_after(std::chrono::seconds(30));
        stream.connect(endpoints, ec);
        if (ec) {
            throw std::runtime_error("cannot connect to " + authority + ": " + ec.message());
        }
        exchange(stream);
    }
    return {static_cast<int>(response.result_int()), response.body()};
}

} // namespace lunvik::server
