#include "store_reader.h"

#include "common.h"

#include <boost/json.hpp>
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
    // One snapshot for both reads: a batch is its message and its profile's journal together.
    Result begin(PQexec(c.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ"), &PQclear);
    const auto messages = query(c.get(), "SELECT id, seq FROM documents WHERE collection = $1", kMessages);
    for (int i = 0; i < PQntuples(messages.get()); ++i) {
        const std::string id = PQgetvalue(messages.get(), i, 0);
        const auto dash = id.rfind('-');
        if (dash == std::string::npos) {
            continue; // not a campaign message
        }
        view.messages[id] = StoredMessage{.uid = id.substr(0, dash),
                                          .n = std::stoll(id.substr(dash + 1)),
                                          .seq = std::stoull(PQgetvalue(messages.get(), i, 1))};
    }
    const auto profiles = query(c.get(), "SELECT id, data FROM documents WHERE collection = $1", "users");
    for (int i = 0; i < PQntuples(profiles.get()); ++i) {
        const auto value = boost::json::parse(PQgetvalue(profiles.get(), i, 1));
        if (value.is_object()) {
            view.profiles[PQgetvalue(profiles.get(), i, 0)] = value.as_object();
        }
    }
    return view;
}

} // namespace lunvik::campaign
