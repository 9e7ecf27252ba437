// Access rules: who may read, query and write which documents. Checked by the server for every
// request; the client is never trusted.
#pragma once

#include "core/protocol.h"
#include "core/query.h"
#include "core/write.h"

#include <functional>
#include <string>
#include <vector>

namespace lunvik::server {

// The signed-in account that asks, with its present profile.
using Principal = core::wire::SessionUser;

// The present state of a document inside the commit being checked (earlier writes of the same batch
// applied), or nullptr when it does not exist.
using DocumentLookup = std::function<const core::Map*(const core::Path&)>;

struct Decision {
    bool allowed = false;
    std::string reason; // for the failure message when refused
    static Decision allow() { return {true, {}}; }
    static Decision deny(std::string why) { return {false, std::move(why)}; }
};

// The HOST[:PORT]s that this server's download URLs name for the writer (see net/file_hosts.h): a new
// message may link only to http(s)://HOST/v1/files/TOKEN of one of them. None: no links at all.
using FileHosts = std::vector<std::string>;

// `before` and `after` are the document before and after the write (nullptr: absent / deleted).
[[nodiscard]] Decision checkWrite(const Principal& writer, const core::Write& write, const core::Map* before,
                                  const core::Map* after, const DocumentLookup& lookup,
                                  const FileHosts& fileHosts = {});

// Whether every document the query could return may be read by `reader`.
[[nodiscard]] Decision checkQuery(const Principal& reader, const core::Query& query,
                                  const DocumentLookup& lookup);

} // namespace lunvik::server
