#pragma once
// Shared between the files of the analytics store; not for other callers.
#include <filesystem>
#include <optional>
#include <string>

#include "infra/analytics_store/analytics_store.hpp"
#include "infra/sqlite/pool.hpp"

namespace vq::analytics {

// Start of the minute and of the hour of a Unix-ms time (floor division, so negative times go
// down).
std::int64_t minute_bucket(std::int64_t ms);
std::int64_t hour_bucket(std::int64_t ms);

namespace detail {

std::string normalized_db_path(const std::filesystem::path& data_dir);
// Read-write, after the schema work when the file is not known current (creates the file).
sqlite::PooledConnection open_analytics_connection(const std::filesystem::path& data_dir);
// Read-only; none when the file is missing or cannot be opened. Never creates it.
std::optional<sqlite::PooledConnection> open_analytics_readonly(const std::filesystem::path& data_dir);
// After every successful write: the cached recent activity of the path is stale.
void note_analytics_write(const std::string& normalized_path);

}  // namespace detail
}  // namespace vq::analytics
