#pragma once

#include <filesystem>

namespace test_support::desktop {

// Whether a server accepts connections on the Unix socket at `path` (the
// way tests know a daemon they started is up).
bool acceptsConnections(const std::filesystem::path& path);

}  // namespace test_support::desktop
