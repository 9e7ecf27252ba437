#include "server/net/metrics_route.h"

#include "server/base/metrics.h"
#include "server/net/network_loop.h"
#include "server/push/push.h"

namespace lunvik::server::net {

http::response<http::string_body> serveMetrics(const http::request<http::string_body>& request,
                                               const Services& services) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto response = errorResponse(version, 405, "invalid-argument", "Use GET.", keepAlive);
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    if (!services.options.metricsPublic) {
        if (auto refused = refusedWithoutAdminKey(request, services.options.adminKey)) {
            return std::move(*refused);
        }
    }
    MetricsSample sample;
    if (services.push) {
        sample.pushQueued = services.push->waiting();
    }
    if (services.loops) {
        for (const auto& loop : *services.loops) {
            sample.loopConnections.push_back(loop->connections.load(std::memory_order_relaxed));
        }
    }
    http::response<http::string_body> response{http::status::ok, version};
    commonHeaders(response, keepAlive);
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = renderMetrics(metrics(), sample);
    response.prepare_payload();
    if (request.method() == http::verb::head) {
        response.body().clear();
    }
    return response;
}

} // namespace lunvik::server::net
