#include "store_reader.h"

#include "common.h"

#include <libpq-fe.h>
#include <memory>
#include <stdexcept>

namespace lunvik::campaign {

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result query(PGconn* c, const char* sql, const char* param) {
    const char* params[] = {param};
    Result r(PQexecParams(c, sql, 1, nullptr, params, nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(c));
    }
    return r;
}

} // namespace

StoreView readStore(const std::string& conninfo) {
    Connection c(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(c.get()));
    }
    StoreView view;
    const auto messages = query(c.get(), "SELECT id, seq FROM documents WHERE collection = $1", kMessages);
    for (int i = 0; i < PQntuples(messages.get()); ++i) {
        // "<uid>-<n>[-<part>]"; uids hold no "-".
        const std::string id = PQgetvalue(messages.get(), i, 0);
        const auto dash = id.find('-');
        if (dash == std::string::npos) {
            continue; // not a campaign message
        }
        const auto second = id.find('-', dash + 1);
        StoredMessage m;
        m.uid = id.substr(0, dash);
        m.n = std::stoll(
            id.substr(dash + 1, second == std::string::npos ? std::string::npos : second - dash - 1));
        m.part = second == std::string::npos ? "" : id.substr(second + 1);
        m.seq = std::stoull(PQgetvalue(messages.get(), i, 1));
        view.messages[id] = m;
    }
    return view;
}

} // namespace lunvik::campaign
