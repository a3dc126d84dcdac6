#pragma once
// Helpers of the history page (the page itself is SqliteSessionStore::history_page).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vq::session {

// Byte budgets of the process-wide caches of finished pages and of decoded rows (each also
// holds at most 32 pages and 512 rows). A page or row larger than its budget is not cached.
inline constexpr std::size_t kHistoryPageCacheBytes = std::size_t{4} << 20;
inline constexpr std::size_t kHistoryRowCacheBytes = std::size_t{4} << 20;

// 200 when absent, 1 for 0, at most 200.
std::uint32_t effective_history_limit(std::optional<std::uint32_t> limit) noexcept;
// "<seq>:<rowid>" (surrounding white space ignored); throws "[INVALID_ARGUMENT] history cursor ...".
std::pair<std::int64_t, std::int64_t> parse_history_cursor(std::string_view text);
// Pages served from the page cache since the process started.
std::uint64_t history_page_cache_hits() noexcept;
// Bytes the page cache and the row cache hold now, as they count them.
std::size_t history_page_cache_bytes();
std::size_t history_row_cache_bytes();
// Empties both history caches (benchmarks measure cold reads with it).
void clear_history_caches();

}  // namespace vq::session
