#include "server/documents/store/postgres_writes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace lunvik::server::postgres_writes {
namespace {

using postgresql::Param;
using postgresql::Queued;
using Kind = Param::Kind;

// A single-row statement that has a many-row form: its name there, and the kinds of its columns.
struct Many {
    const char* single;
    const char* many;
    std::vector<Kind> columns;
    std::string sql;
};

const std::vector<Many>& manyForms() {
    static const std::string base = kBase;
    static const std::vector<Many> forms = {
        {"put", "put_many", {Kind::Text, Kind::Text, Kind::Text, Kind::Int, Kind::Text},
         "INSERT INTO documents (collection, id, data, seq, owner)"
         " SELECT c, i, d, s + " + base + ", NULLIF(o, '') FROM unnest($1, $2, $3, $4, $5) AS r(c, i, d, s, o)"
         " ON CONFLICT (collection, id) DO UPDATE SET data = excluded.data, seq = excluded.seq"},
        {"insert", "insert_many", {Kind::Text, Kind::Text, Kind::Text, Kind::Int, Kind::Text},
         "INSERT INTO documents (collection, id, data, seq, owner)"
         " SELECT c, i, d, s + " + base + ", NULLIF(o, '') FROM unnest($1, $2, $3, $4, $5) AS r(c, i, d, s, o)"},
        {"field_put", "field_put_many", {Kind::Text, Kind::Text, Kind::Text, Kind::Bytes},
         "INSERT INTO document_fields (collection, field, id, value)"
         " SELECT * FROM unnest($1, $2, $3, $4)"
         " ON CONFLICT (collection, field, id) DO UPDATE SET value = excluded.value"},
        {"order_put", "order_put_many", {Kind::Text, Kind::Text, Kind::Bytes, Kind::Text},
         "INSERT INTO document_order (collection, field, key, id) SELECT * FROM unnest($1, $2, $3, $4)"
         " ON CONFLICT DO NOTHING"},
        {"record_batch", "record_batch_many", {Kind::Text, Kind::Text, Kind::Int, Kind::Int, Kind::Int},
         "INSERT INTO document_batches (uid, batch, seq, seconds, nanos)"
         " SELECT u, b, s + " + base + ", t, n FROM unnest($1, $2, $3, $4, $5) AS r(u, b, s, t, n)"},
    };
    return forms;
}

Kind arrayOf(Kind element) {
    switch (element) {
    case Kind::Int:
        return Kind::IntArray;
    case Kind::Bytes:
        return Kind::BytesArray;
    default:
        return Kind::TextArray;
    }
}

// The row a write touches, as one string; writes with the same key must run in their order.
std::string keyOf(const Queued& w) {
    // put and erase touch a document; the field and order statements a row of their own table.
    static const std::unordered_map<std::string_view, std::pair<char, std::size_t>> keyed = {
        {"put", {'d', 2}},       {"insert", {'d', 2}},      {"erase", {'d', 2}},       {"field_put", {'f', 3}}, {"field_erase", {'f', 3}},
        {"order_put", {'o', 4}}, {"order_erase", {'o', 4}}, {"record_batch", {'b', 2}},
    };
    const auto it = keyed.find(w.name);
    if (it == keyed.end()) {
        return {};
    }
    std::string key(1, it->second.first);
    for (std::size_t i = 0; i < it->second.second && i < w.params.size(); ++i) {
        key += '\0';
        key += w.params[i].text;
    }
    return key;
}

Queued manyOf(const Many& form, const std::vector<const Queued*>& rows) {
    std::vector<std::string> columns;
    columns.reserve(form.columns.size());
    for (std::size_t c = 0; c < form.columns.size(); ++c) {
        postgresql::ArrayWriter array(form.columns[c], rows.size());
        for (const Queued* row : rows) {
            const Queued::Value& v = row->params[c];
            if (form.columns[c] == Kind::Int) {
                array.add(v.number);
            } else {
                array.add(v.text);
            }
        }
        columns.push_back(array.take());
    }
    std::vector<Param> params;
    params.reserve(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        params.push_back({arrayOf(form.columns[c]), columns[c], 0});
    }
    return {form.many, params};
}

} // namespace

void prepare(postgresql::Connection& db) {
    for (const Many& form : manyForms()) {
        std::vector<Kind> kinds;
        for (Kind k : form.columns) {
            kinds.push_back(arrayOf(k));
        }
        db.prepare(form.many, form.sql, kinds);
    }
}

std::vector<Queued> combine(const std::vector<Queued>& writes) {
    std::vector<Queued> out;
    // One round at a time: no row twice in it, so that its statements may run in any order.
    std::unordered_set<std::string> keys;
    std::map<std::string_view, std::vector<const Queued*>> rows; // of the many-row forms, this round
    const auto endRound = [&] {
        for (const Many& form : manyForms()) {
            auto it = rows.find(form.single);
            if (it == rows.end() || it->second.empty()) {
                continue;
            }
            if (it->second.size() == 1) {
                out.push_back(*it->second.front());
            } else {
                out.push_back(manyOf(form, it->second));
            }
        }
        rows.clear();
        keys.clear();
    };
    // By account, summed; and for an account with limited deltas, the most it may have held before
    // the group: each such delta was admitted on (held + the deltas up to it) <= its limit.
    struct Usage {
        std::int64_t delta = 0;
        std::optional<std::int64_t> cap;
    };
    std::map<std::string, Usage> usage; // in the order of the accounts, as every group locks them
    std::vector<const Queued*> after;   // of no row in particular, in order, after the rounds
    for (const Queued& w : writes) {
        if (w.name == "add_usage" && w.params.size() >= 2) {
            Usage& u = usage[w.params[0].text];
            u.delta += w.params[1].number;
            if (w.params.size() == 3) {
                const std::int64_t cap = w.params[2].number - u.delta;
                u.cap = u.cap ? std::min(*u.cap, cap) : cap;
            }
            continue;
        }
        std::string key = keyOf(w);
        if (key.empty()) {
            after.push_back(&w);
            continue;
        }
        if (!keys.insert(std::move(key)).second) {
            endRound();
            keys.insert(keyOf(w));
        }
        bool many = false;
        for (const Many& form : manyForms()) {
            if (w.name == form.single) {
                rows[form.single].push_back(&w);
                many = true;
                break;
            }
        }
        if (!many) {
            out.push_back(w); // an erase: alone in its round on its row, so its place there is free
        }
    }
    endRound();
    for (const auto& [uid, u] : usage) {
        if (u.cap) {
            out.emplace_back("add_usage_capped",
                             std::vector<Param>{Param::of(uid), Param::of(u.delta), Param::of(*u.cap)});
        } else {
            out.emplace_back("add_usage", std::vector<Param>{Param::of(uid), Param::of(u.delta)});
        }
    }
    for (const Queued* w : after) {
        out.push_back(*w);
    }
    return out;
}

} // namespace lunvik::server::postgres_writes
