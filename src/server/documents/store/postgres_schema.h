// The document store's tables in PostgreSQL and the statements it prepares on each session: the
// schema beside the store (postgres_store) and its combined writes (postgres_writes).
#pragma once

#include "server/infra/postgresql.h"

namespace lunvik::server::postgres_schema {

// Makes the tables when missing, under an advisory lock (several instances may start at once).
void create(postgresql::Connection& db);
// Every statement a session of the store runs, the many-row writes included.
void prepare(postgresql::Connection& db);
// The statements of the session that waits for the disk (PostgresStore::syncLog).
void prepareSync(postgresql::Connection& db);

} // namespace lunvik::server::postgres_schema
