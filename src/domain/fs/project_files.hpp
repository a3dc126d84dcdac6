#pragma once
// Listing the files of a project's folders for the file picker: relative paths under one or
// more roots, without build output, dependency folders, version-control folders and the
// session databases, optionally narrowed to a subfolder and to a name filter.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::layout {

// False for the agent-folder entries that are the agent's own databases and drafts.
bool is_listable_agent_entry(std::string_view name) noexcept;
// True when the query is absent or blank, else whether the lower-cased text contains the
// lower-cased query.
bool matches_file_query(const std::optional<std::string>& query, std::string_view text);
// True for a relative path made only of plain names (no root, no "." or "..").
bool is_contained_relative_path(std::string_view text) noexcept;

// The files under each root (below `subpath` when given), as paths relative to their root
// with "/" separators, in walk order; only those whose path matches the query. Missing roots
// and a subpath that could leave its root give nothing. Never fails.
std::vector<std::string> list_project_files(const std::vector<std::filesystem::path>& roots, bool recursive,
                                            const std::optional<std::string>& subpath,
                                            const std::optional<std::string>& query);

}  // namespace vq::layout
