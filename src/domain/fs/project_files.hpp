#pragma once
// Listing the files of a workspace for the file picker: relative paths under one or more
// roots, without build output, dependency folders, hidden and version-control folders and the
// daemon's own databases, optionally from a subfolder and narrowed by a search text.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/walk_budget.hpp"

namespace vq::layout {

// Most paths one listing returns.
inline constexpr std::size_t kProjectFileLimit = 2000;

// True for the daemon's own database files and the drafts entry ("session.db", "memory.db"
// with their "-wal"/"-shm" companions, "drafts").
bool is_runtime_db_file(std::string_view name) noexcept;
// True when the query is absent or empty, else whether the lower-cased path contains the
// lower-cased query (full Unicode lower-casing).
bool path_matches_query(const std::optional<std::string>& query, std::string_view path);
// True for a relative path made only of plain names (no root, no "." or "..", no NUL: a system
// call would read the text cut at it, so the checks here would judge a path other than the one used).
bool is_contained_relative_path(std::string_view text) noexcept;

// The files under each root in the given order, as paths relative to their root, depth first
// with a stack. A subpath must be plain names; it and its canonical form must stay inside the
// root, else that root gives nothing. Links are listed, never followed. Stops at
// kProjectFileLimit paths, and where `budget` is spent (what was found so far is the answer).
// Never fails: unreadable roots, folders and entries are passed over.
std::vector<std::string> list_project_files(const std::vector<std::filesystem::path>& roots,
                                            const std::optional<std::string>& subpath,
                                            const std::optional<std::string>& query, bool include_avatars,
                                            WalkBudget& budget);

}  // namespace vq::layout
