#pragma once
// Canonical ids of the core tools ("@velquine.core:" + group + "." + action) and the one
// rule that maps the earlier spellings still used by models, stored sessions, older
// clients and prompts onto them.
#include <string>
#include <string_view>

namespace vq::core_tool_id {

inline constexpr std::string_view kShellRun = "@velquine.core:shell.run";
inline constexpr std::string_view kHttpSearch = "@velquine.core:http.search";
inline constexpr std::string_view kFileHashRead = "@velquine.core:file.hash_read";
inline constexpr std::string_view kFileWrite = "@velquine.core:file.write";
inline constexpr std::string_view kFileHashPatch = "@velquine.core:file.hash_patch";
inline constexpr std::string_view kFileDelete = "@velquine.core:file.delete";
inline constexpr std::string_view kFileList = "@velquine.core:file.list";
inline constexpr std::string_view kFileGrep = "@velquine.core:file.grep";
inline constexpr std::string_view kFeedback = "@velquine.core:feedback";
inline constexpr std::string_view kCapabilityPropose = "@velquine.core:capability.propose";
inline constexpr std::string_view kOpenUiRead = "@velquine.core:openui.read";
inline constexpr std::string_view kSkillRead = "@velquine.core:skill.read";
inline constexpr std::string_view kSkillReload = "@velquine.core:skill.reload";
inline constexpr std::string_view kJevDecide = "@velquine.core:jev.decide";

}  // namespace vq::core_tool_id

namespace vq {

// The canonical id of an accepted spelling; any other name comes back trimmed and otherwise
// unchanged. Pure; never fails.
std::string canonical_builtin_tool_name(std::string_view name);

}  // namespace vq
