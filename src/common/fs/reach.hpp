#pragma once
// Which folders a call may read or write through, besides the data directory's own folders it
// is handed (a workspace, a skill folder). The data directory holds every key, chat and log the
// daemon keeps: a folder that holds it ("/", the home folder with the default data directory)
// would open all of them to a model, a plugin or a peer, so no call reaches anything through
// such a folder. Every door that takes a folder from outside (a team's asset folder, a turn's
// shared asset folder, a further readable root) asks here and nowhere else.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vq {

// Whether a folder that lies inside the data directory may be reached: a workspace of the data
// directory may, a team's asset folder may not (the team API never stores one).
enum class InsideDataDir { allowed, refused };

// The canonical path of the existing folder `folder` names (links followed), when a call may
// reach through it: it never holds the data directory (nor is it), and lies inside it only
// when `inside` allows. None otherwise, or when it is no folder.
std::optional<std::filesystem::path> reachable_folder(const std::filesystem::path& folder,
                                                      const std::filesystem::path& data_dir, InsideDataDir inside);

// True when the folder `folder` names (links followed) is the data directory or holds it. A
// folder that does not exist holds nothing.
bool holds_data_dir(const std::filesystem::path& folder, const std::filesystem::path& data_dir);

// A team's asset folder in the form the team API stores it: the text is already the canonical
// path of an existing folder (so no link and no ".."), reachable and outside the data directory.
std::optional<std::filesystem::path> outside_asset_folder(std::string_view absolute,
                                                          const std::filesystem::path& data_dir);

}  // namespace vq
