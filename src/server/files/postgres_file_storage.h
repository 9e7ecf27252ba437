// The objects of a cluster's instances: large objects and rows in PostgreSQL, shared.
#pragma once

#include "server/files/file_storage.h"

#include <memory>
#include <string>

namespace lunvik::server {

// Large objects and file_* tables in the database of `conninfo`, made when missing. Throws
// core::Error("unavailable") when the database cannot be reached.
[[nodiscard]] std::unique_ptr<FileStorage> makePostgresFileStorage(const std::string& conninfo,
                                                                   FileLimits limits);

} // namespace lunvik::server
