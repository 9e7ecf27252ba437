// GET /metrics: this instance's figures in the Prometheus text format, behind the admin key unless
// --metrics-public.
#pragma once

#include "server/net/http_support.h"

namespace lunvik::server::net {

[[nodiscard]] http::response<http::string_body> serveMetrics(const http::request<http::string_body>& request,
                                                             const Services& services);

} // namespace lunvik::server::net
