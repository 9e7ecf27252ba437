// The objects of a cluster's instances: large objects and rows in PostgreSQL, shared.
#pragma once

#include "server/files/file_storage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lunvik::server {

// Large objects and file_* tables in the database of `conninfo`, made when missing; the bytes of
// objects kept go in no faster than `copyBytesPerSecond` together (0: no bound). Throws
// core::Error("unavailable") when the database cannot be reached.
[[nodiscard]] std::unique_ptr<FileStorage>
makePostgresFileStorage(const std::string& conninfo, FileLimits limits, std::uint64_t copyBytesPerSecond = 0);

} // namespace lunvik::server
