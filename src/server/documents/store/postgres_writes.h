// A group's writes to the document tables as few statements as PostgreSQL can take them: the rows of
// one statement kind become one multi-row statement, each column one array parameter. A statement
// costs PostgreSQL far more than a row does, and a group holds the commit sequence while its
// writes run, so this is the cluster's commit rate.
#pragma once

#include "server/infra/postgresql.h"

#include <vector>

namespace lunvik::server::postgres_writes {

// Where the group's own commit numbers (from 1) start in the commit sequence, once its commit has
// taken its place there (0 before): the writes' numbers are added to it.
inline constexpr const char* kBase = "coalesce(nullif(current_setting('lunvik.base', true), '')::bigint, 0)";

// The many-row forms of the single-row statements the document store queues (put, insert,
// field_put, order_put, record_batch), under the names combine() gives them.
void prepare(postgresql::Connection& db);

// `writes` in order, combined. Writes to one row keep their order (a later one goes into a later
// round of statements); the usage deltas of an account are summed into one, and limited ones
// (add_usage with a limit) into add_usage_capped.
[[nodiscard]] std::vector<postgresql::Queued> combine(const std::vector<postgresql::Queued>& writes);

} // namespace lunvik::server::postgres_writes
