// A folder of its own under the system's temporary folder for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <unistd.h>

namespace lunvik::server {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        _path = std::filesystem::temp_directory_path() /
                ("lunvik-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

} // namespace lunvik::server
