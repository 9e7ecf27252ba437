#include "platform/services/local_view.h"

#include "core/error.h"

#include <algorithm>
#include <unordered_set>

namespace lunvik::services {

LocalView::LocalView(core::Query query, PendingWrites::Target target, Elsewhere elsewhere)
    : _target(target), _elsewhere(std::move(elsewhere)), _view(std::move(query)) {}

const ServerDocument* LocalView::serverDocument(const std::string& id) const {
    auto it = _server.find(id);
    return it == _server.end() ? nullptr : &it->second;
}

std::optional<core::Document> LocalView::localState(const std::string& id,
                                                    const PendingWrites& pending) const {
    const ServerDocument* server = serverDocument(id);
    const std::vector<const core::Write*> writes = pending.writesTo(_view.query().collection, id, _target);
    if (writes.empty()) {
        if (server == nullptr) {
            return std::nullopt;
        }
        return core::Document{id, server->data, server->seq};
    }
    const ServerDocument* base = server != nullptr ? server : (_elsewhere ? _elsewhere(id) : nullptr);
    std::optional<core::Map> state;
    if (base != nullptr) {
        state = *base->data;
    }
    const core::Value pendingTime{core::PendingTimestamp{}};
    for (const core::Write* write : writes) {
        try {
            state = core::applyWrite(state, *write, pendingTime);
        } catch (const core::Error&) {
            // An update of a document this client does not know, say: the server decides, and a
            // refusal rolls the batch back.
        }
    }
    if (!state) {
        return std::nullopt;
    }
    return core::Document{id, std::make_shared<const core::Map>(std::move(*state)),
                          base != nullptr ? base->seq : 0};
}

void LocalView::resetServer(std::vector<core::Document> documents, PendingWrites& pending,
                            std::vector<core::Change>& out) {
    const core::Path& collection = _view.query().collection;
    // A full result includes every batch the server had confirmed when it was taken; what this
    // query kept of them is dropped, and those documents are computed again.
    std::vector<std::string> touched = pending.idsIn(collection, _target);
    pending.release(_target);

    if (!_hasServerState) {
        _hasServerState = true;
        _server.clear();
        _server.reserve(documents.size());
        for (const core::Document& doc : documents) {
            _server.insert_or_assign(doc.id, ServerDocument{doc.data, doc.seq});
        }
        if (!touched.empty()) {
            std::unordered_set<std::string> local(touched.begin(), touched.end());
            bool gone = false;
            for (core::Document& doc : documents) {
                if (local.erase(doc.id) > 0) {
                    std::optional<core::Document> state = localState(doc.id, pending);
                    gone = gone || !state;
                    doc = state ? std::move(*state) : core::Document{doc.id, nullptr, 0};
                }
            }
            if (gone) {
                std::erase_if(documents, [](const core::Document& d) { return !d.data; });
            }
            // Documents only this client has written so far.
            for (const std::string& id : local) {
                if (std::optional<core::Document> state = localState(id, pending)) {
                    documents.push_back(std::move(*state));
                }
            }
        }
        _view.reset(std::move(documents));
        const std::size_t n = _view.size();
        out.reserve(out.size() + n);
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(core::Change{core::ChangeType::Added, _view.at(i), -1, static_cast<int>(i)});
        }
        return;
    }

    // A later full result (after a reconnect): what the screen has is compared document by document.
    std::unordered_map<std::string, ServerDocument> next;
    next.reserve(documents.size());
    std::vector<std::string> ids;
    ids.reserve(_server.size() + documents.size() + touched.size());
    for (const auto& entry : _server) {
        ids.push_back(entry.first);
    }
    for (core::Document& doc : documents) {
        if (!_server.contains(doc.id)) {
            ids.push_back(doc.id);
        }
        next.insert_or_assign(std::move(doc.id), ServerDocument{std::move(doc.data), doc.seq});
    }
    for (std::string& id : touched) {
        if (!_server.contains(id) && !next.contains(id)) {
            ids.push_back(std::move(id));
        }
    }
    _server = std::move(next);
    update(ids, pending, out);
}

void LocalView::applyServerChanges(const std::vector<core::Change>& changes, const PendingWrites& pending,
                                   std::vector<core::Change>& out) {
    if (!_hasServerState) {
        return;
    }
    std::vector<std::string> ids;
    ids.reserve(changes.size());
    std::unordered_set<std::string_view> seen;
    for (const core::Change& change : changes) {
        const std::string& id = change.doc.id;
        if (change.type == core::ChangeType::Removed || !change.doc.data) {
            _server.erase(id);
        } else {
            _server.insert_or_assign(id, ServerDocument{change.doc.data, change.doc.seq});
        }
        // A document that left a limited window and came back within one commit is computed once.
        if (seen.insert(id).second) {
            ids.push_back(id);
        }
    }
    update(ids, pending, out);
}

void LocalView::refresh(const std::vector<std::string>& ids, const PendingWrites& pending,
                        std::vector<core::Change>& out) {
    if (_hasServerState) {
        update(ids, pending, out);
    }
}

void LocalView::update(const std::vector<std::string>& ids, const PendingWrites& pending,
                       std::vector<core::Change>& out) {
    std::vector<core::DocumentUpdate> updates;
    updates.reserve(ids.size());
    for (const std::string& id : ids) {
        std::optional<core::Document> state = localState(id, pending);
        if (state) {
            updates.push_back({id, std::move(state->data), state->seq});
        } else {
            updates.push_back({id, nullptr, 0});
        }
    }
    _view.apply(updates, out);
}

} // namespace lunvik::services
