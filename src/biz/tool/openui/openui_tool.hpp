#pragma once
// The UI template tool "@velquine.core:openui.read": the card templates (actor_card and
// character_card) that chat answers may render in `:::openui` blocks. Definitions come from the
// "genui" members of installed extension manifests, else from the two built into the core
// package; without an id the tool lists them, with one it answers their full schema, example
// and, on request, the OpenUI Lang quick reference. Catalogues are kept per list of roots and
// revalidated by modification times after 5 seconds.
#include "domain/tool/builtin_tool.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::tool::openui {

struct OpenUiComponentParam {
  std::string name;
  std::string param_type;
  bool required = false;
  std::optional<std::string> description;
  std::optional<nlohmann::json> default_value;
  friend bool operator==(const OpenUiComponentParam&, const OpenUiComponentParam&) = default;
};

struct OpenUiTemplate {
  std::string id;
  std::string name;
  std::string title;
  std::string type = "template";
  std::string package_id;
  std::string signature;
  std::string description;
  std::vector<OpenUiComponentParam> props;
  std::optional<std::string> example;
  friend bool operator==(const OpenUiTemplate&, const OpenUiTemplate&) = default;
};

// "actor_card" or "character_card" for any spelling of them ("CharacterCard",
// "@velquine.core:character-card"); none otherwise.
std::optional<std::string> canonical_template_name(std::string_view text);

// The roots scanned: those of the installed packages (with `root`, that folder as a package, its
// plugin/files, or itself).
std::vector<std::filesystem::path> catalogue_roots(const std::optional<std::filesystem::path>& root);
// The templates of the roots passing the package filter; the built-in two when none is found
// (unless a filter names another package).
std::vector<OpenUiTemplate> openui_catalogue(const std::vector<std::filesystem::path>& roots,
                                             const std::optional<std::string>& package_filter);
std::vector<OpenUiTemplate> builtin_templates();
extern const std::string_view kOpenUiLangPrompt;

// The two operations over the roots; failures are failed outputs.
ToolOutput openui_list(const std::vector<std::filesystem::path>& roots, const nlohmann::json& args);
ToolOutput openui_schema(const std::vector<std::filesystem::path>& roots, const nlohmann::json& args);
// The tool's dispatch between them.
ToolOutput openui_read(const std::vector<std::filesystem::path>& roots, const nlohmann::json& args);

class OpenUiReadTool final : public BuiltinTool {
 public:
  explicit OpenUiReadTool(std::optional<std::filesystem::path> root = std::nullopt) : root_(std::move(root)) {}
  std::string_view name() const override;
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;

 private:
  std::optional<std::filesystem::path> root_;
};

}  // namespace vq::tool::openui
