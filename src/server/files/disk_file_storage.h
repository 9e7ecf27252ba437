// The objects of one server: bytes on disk, rows in SQLite.
#pragma once

#include "server/files/file_storage.h"

#include <filesystem>
#include <memory>

namespace lunvik::server {

// <dataDir>/files/objects and <dataDir>/files.sqlite; removes objects no row names (left by a crash).
// Throws std::runtime_error when the folder or the database cannot be used.
[[nodiscard]] std::unique_ptr<FileStorage> makeDiskFileStorage(const std::filesystem::path& dataDir,
                                                               FileLimits limits);

} // namespace lunvik::server
