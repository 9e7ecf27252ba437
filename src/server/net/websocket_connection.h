// The WebSocket connection of one client: reads request frames into its client session, writes what
// lands in its outbox, and closes with the protocol's codes (too big, slow consumer, policy).
#pragma once

#include "server/net/http_support.h"

namespace lunvik::server::net {

// Runs the connection to its end, after the upgrade request arrived on `stream`.
template <class Stream>
awaitable<void> serveWebSocket(Stream stream, http::request<http::string_body> request, Services services,
                               std::string address);

} // namespace lunvik::server::net
