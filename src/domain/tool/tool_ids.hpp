#pragma once
// Canonical ids of the core tools ("@velquine.core:" + group + "." + action) and the one
// rule that maps the earlier spellings still used by models, stored sessions, older
// clients and prompts onto them.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// "@velquine.core:browser.<action>" for a browser spelling: an optional package prefix, then
// "browser." or "browser_" and an action of a-z and "_" ("text" and "snapshot" read "read").
// None for anything else.
std::optional<std::string> canonical_browser_tool_id(std::string_view name);

// Trimmed, ASCII letters in lower case, every ".", "/", ":" and "_" read as ".": two ids that
// differ only in those are the same tool to a model.
std::string normalize_dotted_name(std::string_view name);

// "connector.attach_stream" -> "connector_attach_stream": the dot after the group becomes "_".
std::string underscore_form(std::string_view group_action);

// Accepted forms of core tool ids, compared exactly (letter case included), each mapped to
// "@velquine.core:" + group.action. The first entry for a form wins.
class ToolFormTable {
 public:
  void add(std::string_view form, std::string_view group_action);
  // `name` behind each prefix, and bare unless `bare` is false.
  void add(std::string_view name, std::initializer_list<std::string_view> prefixes, std::string_view group_action,
           bool bare = true);
  std::optional<std::string_view> find(std::string_view form) const;
  std::size_t size() const noexcept { return forms_.size(); }
  // Every distinct canonical id the table maps to, sorted.
  std::vector<std::string> canonical_ids() const;

 private:
  std::map<std::string, std::string, std::less<>> forms_;
};

// The forms the turn's joined tool provider accepts for the core tools (its own table: wider
// than the alias table of the recall layer, with the legacy browser, agent and connector
// spellings).
const ToolFormTable& composite_tool_forms();

// The id the turn's joined provider runs for `name`: the table's canonical id of the trimmed
// name (else the trimmed name); when no tool of `defined` has that id, the first one with the
// same dotted form; else the candidate as it is.
std::string composite_normalize_tool_id(std::string_view name, const std::vector<std::string_view>& defined);

}  // namespace vq
