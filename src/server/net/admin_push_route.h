// POST /v1/admin/push: an operator's message to a person's devices or to device tokens, with the
// admin key.
#pragma once

#include "server/net/http_support.h"

namespace lunvik::server::net {

[[nodiscard]] awaitable<http::response<http::string_body>>
serveAdminPush(const http::request<http::string_body>& request, const Services& services,
               asio::any_io_executor ex);

} // namespace lunvik::server::net
