#include "platform/services/local_view.h"

#include "core/error.h"

#include <algorithm>
#include <unordered_set>

namespace lunvik::services {

LocalView::LocalView(core::Query query, PendingWrites::Target target, Elsewhere elsewhere)
    : _target(target), _elsewhere(std::move(elsewhere)), _view(std::move(query)) {}

std::optional<ServerDocument> LocalView::serverDocument(const std::string& id) const {
    // _aside goes first because the view's entry for such a document already contains local
    // writes. A stored nullopt is an answer, not a miss: the server has no such document here.
    if (auto it = _aside.find(id); it != _aside.end()) {
        return it->second;
    }
    if (const core::Document* doc = _view.find(id)) {
        return ServerDocument{doc->data, doc->seq};
    }
    return std::nullopt;
}

std::size_t LocalView::serverSize() const {
    // Takes the view's count, removes the covered documents it shows and adds those the server
    // has. With 10 matching, one of them created locally, and one server document deleted locally,
    // this gives 10 - 1 + 1 = 10.
    std::size_t n = _view.matchingCount();
    for (const auto& [id, server] : _aside) {
        n -= _view.find(id) != nullptr ? 1 : 0;
        n += server ? 1 : 0;
    }
    return n;
}

std::optional<core::Document> LocalView::localState(const std::string& id, const ServerState& server,
                                                    const PendingWrites& pending) const {
    const std::vector<PendingWrites::Pending> writes =
        pending.writesTo(_view.query().collection, id, _target);
    if (writes.empty()) {
        if (!server) {
            return std::nullopt;
        }
        return core::Document{id, server->data, server->seq};
    }
    const ServerState base = server ? server : (_elsewhere ? _elsewhere(id) : std::nullopt);
    std::optional<core::Map> state;
    if (base) {
        state = *base->data;
    }
    for (const PendingWrites::Pending& write : writes) {
        // Server times of later batches sort after earlier ones', as the server will set them.
        const core::Value pendingTime{core::PendingTimestamp{write.batch}};
        try {
            state = core::applyWrite(state, *write.write, pendingTime);
        } catch (const core::Error&) {
            // An update of a document this client does not know, say: the server decides, and a
            // refusal rolls the batch back.
        }
    }
    if (!state) {
        return std::nullopt;
    }
    return core::Document{id, std::make_shared<const core::Map>(std::move(*state)), base ? base->seq : 0};
}

void LocalView::resetServer(std::vector<core::Document> documents, PendingWrites& pending,
                            std::vector<core::Change>& out) {
    const core::Path& collection = _view.query().collection;
    // A full result includes every batch the server had confirmed when it was taken; what this
    // query kept of them is dropped, and those documents are computed again.
    std::vector<std::string> touched = pending.idsIn(collection, _target);
    pending.release(_target);
    const auto keepAside = [&](const std::string& id, const ServerState& server) {
        if (!pending.writesTo(collection, id, _target).empty()) {
            _aside.insert_or_assign(id, server);
        }
    };

    if (!_hasServerState) {
        _hasServerState = true;
        _aside.clear();
        if (!touched.empty()) {
            std::unordered_set<std::string> local(touched.begin(), touched.end());
            bool gone = false;
            for (core::Document& doc : documents) {
                // Erasing the id as it is met leaves in the set just the documents that the server
                // did not send, for the loop further down.
                if (local.erase(doc.id) > 0) {
                    const ServerState server = ServerDocument{doc.data, doc.seq};
                    std::optional<core::Document> state = localState(doc.id, server, pending);
                    keepAside(doc.id, server);
                    gone = gone || !state;
                    // Null data marks a document that is deleted locally. The marked ones are
                    // removed in one pass afterwards, since erasing here would break the loop over
                    // the vector.
                    doc = state ? std::move(*state) : core::Document{doc.id, nullptr, 0};
                }
            }
            if (gone) {
                std::erase_if(documents, [](const core::Document& d) { return !d.data; });
            }
            // Documents only this client has written so far.
            for (const std::string& id : local) {
                std::optional<core::Document> state = localState(id, std::nullopt, pending);
                keepAside(id, std::nullopt);
                if (state) {
                    documents.push_back(std::move(*state));
                }
            }
        }
        _view.reset(std::move(documents));
        const std::size_t n = _view.size();
        out.reserve(out.size() + n);
        // Everything is new to the listener, so each change has the old index -1: three documents
        // give (-1, 0), (-1, 1) and (-1, 2).
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(core::Change{core::ChangeType::Added, _view.at(i), -1, static_cast<int>(i)});
        }
        return;
    }

    // A later full result (after a reconnect): what the screen has is compared document by document.
    std::unordered_map<std::string, ServerState> next;
    next.reserve(documents.size());
    for (core::Document& doc : documents) {
        next.insert_or_assign(doc.id, ServerDocument{std::move(doc.data), doc.seq});
    }
    // Collects every id whose state may differ: shown before, kept aside, in the new result, or
    // covered by a dropped batch. With a and b shown and a result of b and c, a gets no server
    // state and disappears unless a pending write still produces it.
    std::vector<std::string> ids = _view.matchingIds();
    for (const auto& entry : _aside) {
        ids.push_back(entry.first);
    }
    for (const auto& entry : next) {
        ids.push_back(entry.first);
    }
    ids.insert(ids.end(), touched.begin(), touched.end());
    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::string, ServerState>> states;
    states.reserve(ids.size());
    for (std::string& id : ids) {
        if (seen.insert(id).second) {
            // The lookup needs the id before it is moved into the states below; the set keeps its
            // own copy.
            auto it = next.find(id);
            ServerState server = it == next.end() ? std::nullopt : it->second;
            states.emplace_back(std::move(id), std::move(server));
        }
    }
    update(states, pending, out);
}

void LocalView::applyServerChanges(const std::vector<core::Change>& changes, const PendingWrites& pending,
                                   std::vector<core::Change>& out) {
    if (!_hasServerState) {
        return;
    }
    // A document that left a limited window and came back within one commit is computed once, with
    // its last state.
    std::vector<std::pair<std::string, ServerState>> states;
    states.reserve(changes.size());
    // The keys are views of the ids inside the changes, which stay in place for as long as this
    // map lives.
    std::unordered_map<std::string_view, std::size_t> index;
    for (const core::Change& change : changes) {
        const std::string& id = change.doc.id;
        ServerState server;
        // A removal and a change without data both count as no server state.
        if (change.type != core::ChangeType::Removed && change.doc.data) {
            server = ServerDocument{change.doc.data, change.doc.seq};
        }
        // The later change wins but keeps the first one's place: Removed and then Added for one
        // document gives a single entry with the added data.
        if (auto it = index.find(id); it != index.end()) {
            states[it->second].second = std::move(server);
        } else {
            index.emplace(id, states.size());
            states.emplace_back(id, std::move(server));
        }
    }
    update(states, pending, out);
}

void LocalView::refresh(const std::vector<std::string>& ids, const PendingWrites& pending,
                        std::vector<core::Change>& out) {
    // Nothing is lost by returning: the first full result looks up the pending writes for the
    // collection itself.
    if (!_hasServerState) {
        return;
    }
    std::vector<std::pair<std::string, ServerState>> states;
    states.reserve(ids.size());
    for (const std::string& id : ids) {
        // Passes on the server's version, not the shown one. Otherwise the pending writes would be
        // applied a second time on top of their own result.
        states.emplace_back(id, serverDocument(id));
    }
    update(states, pending, out);
}

void LocalView::update(const std::vector<std::pair<std::string, ServerState>>& states,
                       const PendingWrites& pending, std::vector<core::Change>& out) {
    // The new server states go aside first: a pending write's base looked up through another query
    // (which may ask this one) must see them, not what the view shows now.
    for (const auto& [id, server] : states) {
        _aside.insert_or_assign(id, server);
    }
    const core::Path& collection = _view.query().collection;
    std::vector<core::DocumentUpdate> updates;
    updates.reserve(states.size());
    // Runs to its end before any entry leaves _aside, because computing one document may lead back
    // here through _elsewhere for another.
    for (const auto& [id, server] : states) {
        std::optional<core::Document> state = localState(id, server, pending);
        if (state) {
            updates.push_back({id, std::move(state->data), state->seq});
        } else {
            updates.push_back({id, nullptr, 0});
        }
    }
    // Without pending writes the view's entry is the server's version again.
    for (const auto& [id, server] : states) {
        if (pending.writesTo(collection, id, _target).empty()) {
            _aside.erase(id);
        }
    }
    // All documents go to the view in a single call, which adds the resulting changes to the
    // caller's list.
    _view.apply(updates, out);
}

} // namespace lunvik::services
