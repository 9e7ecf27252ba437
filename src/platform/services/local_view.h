// What one live query shows on this client: the server's documents of the result with this client's
// pending writes applied on top (core::applyWrite, server timestamps as PendingTimestamp), filtered,
// ordered and limited by a core::View, so the local result is computed by the same code as the
// server's. Every update reports the changes to the result as the screen last had it.
//
// The view holds the server's version of every document without pending writes (nearly all of a
// long result); only documents with pending writes keep the server's version aside, so a result is
// held once.
#pragma once

#include "core/query.h"
#include "core/view.h"
#include "platform/services/local_pending_writes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lunvik::services {

// A document as the server last sent it.
struct ServerDocument {
    core::MapPtr data;
    std::uint64_t seq = 0;
};

class LocalView {
public:
    // The server's state of a document of the same collection known outside this query (another
    // query of this client), or nullptr: the base for pending writes to documents this query lacks.
    using Elsewhere = std::function<std::optional<ServerDocument>(const std::string& id)>;

    LocalView(core::Query query, PendingWrites::Target target, Elsewhere elsewhere = {});

    [[nodiscard]] const core::Query& query() const { return _view.query(); }
    [[nodiscard]] PendingWrites::Target target() const { return _target; }
    // False until the first full result from the server.
    [[nodiscard]] bool hasServerState() const { return _hasServerState; }

    // A full result from the server (the first, or the first after a reconnect) replaces the
    // server's state, and the confirmed batches this query kept for it are released. The first time
    // every document is reported as added.
    void resetServer(std::vector<core::Document> documents, PendingWrites& pending,
                     std::vector<core::Change>& out);
    // The server's changes of one commit.
    void applyServerChanges(const std::vector<core::Change>& changes, const PendingWrites& pending,
                            std::vector<core::Change>& out);
    // The pending writes to these documents changed (added, confirmed, refused). Nothing is shown
    // before the first full result.
    void refresh(const std::vector<std::string>& ids, const PendingWrites& pending,
                 std::vector<core::Change>& out);

    // The visible result in query order.
    [[nodiscard]] const core::View& view() const { return _view; }
    [[nodiscard]] std::vector<core::Document> results() const { return _view.results(); }
    // The server's state of one document of the result, or nullopt.
    [[nodiscard]] std::optional<ServerDocument> serverDocument(const std::string& id) const;
    [[nodiscard]] std::size_t serverSize() const;

private:
    using ServerState = std::optional<ServerDocument>;
    [[nodiscard]] std::optional<core::Document> localState(const std::string& id, const ServerState& server,
                                                           const PendingWrites& pending) const;
    // Shows these documents with the given server states (nullopt: the server has none).
    void update(const std::vector<std::pair<std::string, ServerState>>& states, const PendingWrites& pending,
                std::vector<core::Change>& out);

    PendingWrites::Target _target;
    Elsewhere _elsewhere;
    bool _hasServerState = false;
    core::View _view;
    // The server's state of each document with pending writes here (its view entry is local).
    std::unordered_map<std::string, ServerState> _aside;
};

} // namespace lunvik::services
