// The file store over HTTP: PUT /v1/files (upload), GET /v1/files?name= (metadata), GET and HEAD
// /v1/files/<token> (download, with ranges).
#pragma once

#include "server/net/http_support.h"

namespace lunvik::server::net {

using FileHead = http::request_parser<http::empty_body>;

// PUT /v1/files?name=...: false when the connection must close. `address` is the peer's, for the
// transfers it may run at once.
template <class Stream>
awaitable<bool> serveUpload(Stream& stream, beast::flat_buffer& buffer, FileHead& head,
                            const Services& services, const std::string& address);

// GET /v1/files?name=...: the caller's own object.
template <class Stream>
awaitable<http::response<http::string_body>> serveMetadata(const http::request<http::string_body>& request,
                                                           const Services& services,
                                                           asio::any_io_executor ex);

// GET or HEAD /v1/files/<token>; false when the connection must close. Counted by `address`
// alone: a download carries no session.
template <class Stream>
awaitable<bool> serveDownload(Stream& stream, const http::request<http::string_body>& request,
                              std::string token, const Services& services, const std::string& address);

// After an early reply the rest of a body is not read: stop sending, drain a little so that the
// reply is not lost to a reset, then close.
template <class Stream> awaitable<void> lingerAndClose(Stream& stream, beast::flat_buffer& buffer);

} // namespace lunvik::server::net
