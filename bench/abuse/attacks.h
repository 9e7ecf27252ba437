// The attacks that live in files of their own.
#pragma once

#include "abuse/attack.h"

#include <memory>

namespace lunvik::bench::abuse {

[[nodiscard]] std::unique_ptr<Attack> pausedRelistens();
[[nodiscard]] std::unique_ptr<Attack> windowRelistens();
[[nodiscard]] std::unique_ptr<Attack> largeCommits();
[[nodiscard]] std::unique_ptr<Attack> uploadsDownloads();
// `paced`: at the server's default --file-copy-rate, else as fast as PostgreSQL takes them.
[[nodiscard]] std::unique_ptr<Attack> postgresLargeObjects(bool paced);

} // namespace lunvik::bench::abuse
