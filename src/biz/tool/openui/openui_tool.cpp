#include "biz/tool/openui/openui_tool.hpp"

#include "biz/tool/skills/skill_index.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "common/json/strict.hpp"
#include "common/runtime/runtime.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_ids.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

namespace vq::tool::openui {
struct ListArgs {
  std::optional<std::string> package_id;
  std::optional<std::string> query;
};
struct SchemaArgs {
  std::optional<std::vector<std::string>> components;
  std::optional<std::string> package_id;
  bool include_prompt = false;
};
}  // namespace vq::tool::openui

namespace vq::json {
template <>
struct Record<tool::openui::OpenUiComponentParam> {
  using T = tool::openui::OpenUiComponentParam;
  static constexpr std::string_view name = "OpenUiComponentParam";
  static constexpr auto fields =
      std::tuple{req("name", &T::name), req("type", &T::param_type).alias("param_type"), def("required", &T::required),
                 opt("description", &T::description), opt("default", &T::default_value)};
};
template <>
struct Record<tool::openui::ListArgs> {
  using T = tool::openui::ListArgs;
  static constexpr std::string_view name = "ListArgs";
  static constexpr auto fields =
      std::tuple{opt("packageId", &T::package_id).alias("package_id"), opt("query", &T::query)};
};
template <>
struct Record<tool::openui::SchemaArgs> {
  using T = tool::openui::SchemaArgs;
  static constexpr std::string_view name = "SchemaArgs";
  static constexpr auto fields =
      std::tuple{opt("components", &T::components), opt("packageId", &T::package_id).alias("package_id"),
                 def("includePrompt", &T::include_prompt).alias("include_prompt")};
};
}  // namespace vq::json

namespace vq::tool::openui {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCorePackage = "@velquine.core";
constexpr std::string_view kListTool = "@velquine.core:openui.list";
constexpr std::string_view kSchemaTool = "@velquine.core:openui.schema";
constexpr auto kFreshFor = std::chrono::seconds(5);

std::string normalized_name(std::string_view text) {
  std::string lowered = ascii_lower(trim(text));
  std::string_view rest = lowered;
  if (const auto cut = rest.find_last_of(":/"); cut != std::string_view::npos) rest.remove_prefix(cut + 1);
  std::string out;
  for (char c : rest)
    if (c != '-' && c != '_') out += c;
  return out;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The package folders one root offers: the root itself when it is a package, else its
// immediate sub-folders that are.
std::vector<fs::path> package_dirs(const fs::path& root) {
  if (is_file(root / "manifest.json")) return {root};
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (is_dir(it->path()) && is_file(it->path() / "manifest.json")) out.push_back(it->path());
  return out;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<OpenUiComponentParam> read_params(const json& element) {
  auto it = element.find("props");
  if (it == element.end()) it = element.find("parameters");
  if (it == element.end()) return {};
  try {
    return vq::json::from_value<std::vector<OpenUiComponentParam>>(*it);
  } catch (const std::exception&) {
    return {};  // a malformed list declares no parameters
  }
}

// The templates of one package folder, with its lower-cased id; none when the manifest is
// unusable.
std::optional<std::pair<std::string, std::vector<OpenUiTemplate>>> package_templates(const fs::path& dir) {
  std::error_code ec;
  const auto text = read_file(dir / "manifest.json", ec, kConfigReadBound, Links::follow);
  if (!text) return std::nullopt;
  const json manifest = vq::json::parse_value_or_discarded(*text);
  if (!manifest.is_object()) return std::nullopt;
  const auto id = string_member(manifest, "id");
  if (!id || trim(*id).empty()) return std::nullopt;
  std::string package_id = ascii_lower(trim(*id));
  std::vector<OpenUiTemplate> templates;
  auto genui = manifest.find("genui");
  if (genui == manifest.end() || !genui->is_array()) return std::pair{package_id, templates};
  std::set<std::string> taken;
  for (const json& element : *genui) {
    if (!element.is_object()) continue;
    const auto raw_name = string_member(element, "name");
    const auto name = raw_name ? canonical_template_name(*raw_name) : std::nullopt;
    if (!name || !taken.insert(*name).second) continue;
    OpenUiTemplate t;
    t.id = package_id + ":" + *name;
    t.name = *name;
    t.title = string_member(element, "title").value_or(*name);
    t.package_id = package_id;
    t.signature = string_member(element, "signature").value_or("");
    t.description = string_member(element, "description").value_or("");
    t.example = string_member(element, "example");
    t.props = read_params(element);
    templates.push_back(std::move(t));
  }
  return std::pair{std::move(package_id), std::move(templates)};
}

std::vector<OpenUiTemplate> scan(const std::vector<fs::path>& roots) {
  std::set<std::string> seen;
  std::vector<OpenUiTemplate> out;
  for (const fs::path& root : roots) {
    for (const fs::path& dir : package_dirs(root)) {
      auto found = package_templates(dir);
      if (!found || found->second.empty() || !seen.insert(found->first).second) continue;
      for (auto& t : found->second) out.push_back(std::move(t));
    }
  }
  return out;
}

using Fingerprint = std::vector<std::pair<fs::path, std::optional<fs::file_time_type>>>;

std::optional<fs::file_time_type> mtime(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  return ec ? std::nullopt : std::optional(t);
}

Fingerprint fingerprint(const std::vector<fs::path>& roots) {
  Fingerprint fp;
  for (const fs::path& root : roots) {
    fp.emplace_back(root, mtime(root));
    Fingerprint manifests;
    for (const fs::path& dir : package_dirs(root))
      manifests.emplace_back(dir / "manifest.json", mtime(dir / "manifest.json"));
    std::sort(manifests.begin(), manifests.end());
    fp.insert(fp.end(), manifests.begin(), manifests.end());
  }
  return fp;
}

struct CacheEntry {
  Clock::time_point confirmed;
  Fingerprint fingerprint;
  std::vector<OpenUiTemplate> templates;
};

std::shared_mutex cache_mutex;
std::map<std::vector<fs::path>, CacheEntry> cache;

std::vector<OpenUiTemplate> cached_scan(const std::vector<fs::path>& roots) {
  {
    std::shared_lock lock(cache_mutex);
    auto it = cache.find(roots);
    if (it != cache.end() && Clock::now() - it->second.confirmed < kFreshFor) return it->second.templates;
  }
  Fingerprint fp = fingerprint(roots);
  std::unique_lock lock(cache_mutex);
  auto it = cache.find(roots);
  if (it != cache.end() && (Clock::now() - it->second.confirmed < kFreshFor || it->second.fingerprint == fp)) {
    it->second.confirmed = Clock::now();
    return it->second.templates;
  }
  CacheEntry fresh{Clock::now(), std::move(fp), scan(roots)};
  return cache.insert_or_assign(roots, std::move(fresh)).first->second.templates;
}

json param_json(const OpenUiComponentParam& p) {
  json out{{"name", p.name}, {"type", p.param_type}, {"required", p.required}};
  if (p.description) out["description"] = *p.description;
  if (p.default_value) out["default"] = *p.default_value;
  return out;
}

json summary_json(const OpenUiTemplate& t) {
  return json{{"id", t.id},
              {"name", t.name},
              {"title", t.title},
              {"type", t.type},
              {"packageId", t.package_id},
              {"signature", t.signature},
              {"description", t.description}};
}

json full_json(const OpenUiTemplate& t) {
  json out = summary_json(t);
  json props = json::array();
  for (const auto& p : t.props) props.push_back(param_json(p));
  out["props"] = props;
  out["parameters"] = std::move(props);
  out["example"] = t.example ? json(*t.example) : json(nullptr);
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

template <typename T>
std::optional<T> read_args(const json& args, std::string_view tool, std::string& error) {
  try {
    return vq::json::from_value<T>(args);
  } catch (const std::exception& e) {
    error = "invalid arguments for " + std::string(tool) + ": " + e.what();
    return std::nullopt;
  }
}

OpenUiComponentParam param(std::string name, std::string type, bool required, std::string description) {
  return OpenUiComponentParam{std::move(name), std::move(type), required, std::move(description), std::nullopt};
}

}  // namespace

std::optional<std::string> canonical_template_name(std::string_view text) {
  const std::string n = normalized_name(text);
  for (std::string_view name : {"actor_card", "character_card"})
    if (n == normalized_name(name)) return std::string(name);
  return std::nullopt;
}

std::vector<fs::path> catalogue_roots(const std::optional<fs::path>& root) {
  if (!root) return skills::skill_search_roots().extensionRoots;
  if (!is_dir(*root)) return {};
  if (is_file(*root / "manifest.json")) return {*root};
  if (is_dir(*root / "plugin" / "files")) return {*root / "plugin" / "files"};
  return {*root};
}

std::vector<OpenUiTemplate> openui_catalogue(const std::vector<fs::path>& roots,
                                             const std::optional<std::string>& package_filter) {
  std::vector<OpenUiTemplate> out;
  for (auto& t : cached_scan(roots))
    if (skills::package_filter_matches(std::string_view(t.package_id), package_filter)) out.push_back(std::move(t));
  if (!out.empty()) return out;
  const bool other_package =
      package_filter && !trim(*package_filter).empty() && !skills::package_filter_matches(kCorePackage, package_filter);
  if (other_package) return out;
  return builtin_templates();
}

ToolOutput openui_list(const std::vector<fs::path>& roots, const json& args) {
  std::string error;
  const auto parsed = read_args<ListArgs>(args, kListTool, error);
  if (!parsed) return tool_output_error(error, json::object());
  std::vector<OpenUiTemplate> templates = openui_catalogue(roots, parsed->package_id);
  const std::string_view q = parsed->query ? trim(*parsed->query) : std::string_view();
  if (!q.empty()) {
    const std::string lowered = to_lower(q);
    const std::string normal = normalized_name(lowered);
    std::erase_if(templates, [&](const OpenUiTemplate& t) {
      return !(t.name.find(lowered) != std::string::npos || normalized_name(t.name) == normal ||
               to_lower(t.description).find(lowered) != std::string::npos ||
               to_lower(t.signature).find(lowered) != std::string::npos);
    });
  }
  json components = json::array();
  for (const auto& t : templates) components.push_back(summary_json(t));
  return ToolOutput{std::nullopt, json{{"components", std::move(components)}, {"count", templates.size()}}, true};
}

ToolOutput openui_schema(const std::vector<fs::path>& roots, const json& args) {
  std::string error;
  const auto parsed = read_args<SchemaArgs>(args, kSchemaTool, error);
  if (!parsed) return tool_output_error(error, json::object());
  const std::vector<OpenUiTemplate> catalogue = openui_catalogue(roots, parsed->package_id);
  std::vector<std::string> available;
  for (const auto& t : catalogue) available.push_back(t.name);
  std::vector<std::string> requested;
  if (parsed->components)
    for (const auto& c : *parsed->components)
      if (!trim(c).empty()) requested.emplace_back(trim(c));
  std::vector<OpenUiTemplate> selection;
  if (requested.empty()) {
    selection = catalogue;
  } else {
    std::set<std::string> wanted;
    std::vector<std::string> missing;
    for (const auto& name : requested) {
      const auto canonical = canonical_template_name(name);
      if (canonical && std::find(available.begin(), available.end(), *canonical) != available.end())
        wanted.insert(*canonical);
      else
        missing.push_back(name);
    }
    for (const auto& t : catalogue)
      if (wanted.count(t.name) != 0) selection.push_back(t);
    if (!missing.empty() || selection.empty()) {
      return tool_output_error(
          "[NOT_FOUND] unknown OpenUI template(s): " + joined(missing) + "; available: " + joined(available),
          json{{"missing", missing}, {"available", available}});
    }
  }
  json components = json::array();
  for (const auto& t : selection) components.push_back(full_json(t));
  json value{{"components", std::move(components)}, {"count", selection.size()}};
  if (parsed->include_prompt || requested.empty()) value["prompt"] = kOpenUiLangPrompt;
  return ToolOutput{std::nullopt, std::move(value), true};
}

ToolOutput openui_read(const std::vector<fs::path>& roots, const json& raw) {
  const json args = raw.is_null() ? json::object() : raw;  // no arguments: the list
  auto non_blank_string = [&](const char* key) {
    auto it = args.is_object() ? args.find(key) : args.end();
    return args.is_object() && it != args.end() && it->is_string() && !trim(it->get_ref<const std::string&>()).empty();
  };
  bool templates_named = false;
  if (args.is_object())
    if (auto it = args.find("templates"); it != args.end() && it->is_array())
      for (const json& t : *it)
        if (t.is_string() && !trim(t.get_ref<const std::string&>()).empty()) templates_named = true;
  const bool components_given = args.is_object() && args.contains("components") && args["components"].is_array();
  if (!(non_blank_string("id") || non_blank_string("template") || templates_named || components_given))
    return openui_list(roots, args);
  json copy = args;
  if (args.contains("id") && args["id"].is_string())
    copy["components"] = json::array({args["id"]});
  else if (args.contains("template") && args["template"].is_string())
    copy["components"] = json::array({args["template"]});
  else if (args.contains("templates"))
    copy["components"] = args["templates"];
  return openui_schema(roots, copy);
}

std::string_view OpenUiReadTool::name() const { return core_tool_id::kOpenUiRead; }

ToolDefinition OpenUiReadTool::definition() const {
  return ToolDefinition{
      std::string(core_tool_id::kOpenUiRead),
      "读取 GenUI（OpenUI）组件模板。未传 id/template 时返回全部可用模板清单；传入 "
      "id/template（支持数组）时返回对应模板的完整 "
      "Schema 与示例。",
      json{{"type", "object"},
           {"additionalProperties", false},
           {"properties",
            {{"id", {{"type", "string"}, {"description", "可选：单个模板 ID（如 @velquine.core:actor_card）"}}},
             {"template", {{"type", "string"}, {"description", "id 的兼容别名"}}},
             {"templates",
              {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "可选：批量查询多个模板 ID"}}},
             {"category", {{"type", "string"}, {"description", "可选：按分类过滤列表"}}},
             {"includePrompt",
              {{"type", "boolean"},
               {"description", "可选：查询指定模板时是否附带 OpenUI Lang 1.0 完整语法速查提示词"}}}}}}};
}

rt::Task<ToolOutput> OpenUiReadTool::execute(json arguments) const {
  auto work = [root = root_, arguments = std::move(arguments)] {
    return openui_read(catalogue_roots(root), arguments);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

std::vector<OpenUiTemplate> builtin_templates() {
  OpenUiTemplate actor;
  actor.id = "@velquine.core:actor_card";
  actor.name = "actor_card";
  actor.title = "演员素体卡";
  actor.package_id = std::string(kCorePackage);
  actor.signature =
      "actor_card(name: string, baselineSummary: string, faceRef: string, turnaroundViews: string[][], voiceId: "
      "string, "
      "voiceSampleRef?: string, identityAnchors?: string[][], modelTruth?: string[][])";
  actor.description =
      "演员素体卡（跨剧复用生物母本），内联锁定零表情正脸定妆母本、四视图转台、可播放中性干声试听与身份锁定锚点，不含剧"
      "内妆造与声学文字描述";
  actor.props = {
      param("name", "string", true, "演员姓名"),
      param("baselineSummary", "string", true, "视觉骨相基线"),
      param("faceRef", "string", true, "零表情中性正脸定妆母本图 URI（task:// / file:// / attachment://）"),
      param("turnaroundViews", "string[][]", true,
            "A-Pose 全角度四视图转台 [[角度名, 图片URI], ...]（0°正面/45°半侧面/90°正侧面/180°背面）"),
      param("voiceId", "string", true, "锁定的供应商/模型/音色标识，如 minimax/speech-02-hd/female-shaonv"),
      param("voiceSampleRef", "string", false,
            "可播放的中性干声试听音频 URI；声音只用 voiceId + 试听音频表达，严禁文字描述基频、共鸣等"),
      param("identityAnchors", "string[][]", false,
            "身份锁定锚点 [[锚点名, 简短锁定特征], ...]，如 [[\"骨相\", \"高颧骨窄下颌\"], [\"体态基线\", "
            "\"挺拔微前倾\"]]"),
      param("modelTruth", "string[][]", false, "AI 模型工程真值 [[键, 值], ...]，如 Identity Tokens / LoRA"),
  };
  actor.example =
      "root = actor_card(\n"
      "  \"林夏\",\n"
      "  \"鹅蛋脸，眉骨清晰，鼻梁挺直\",\n"
      "  \"task://task_01/artifacts/0/face.png\",\n"
      "  [[\"0°正面\", \"task://task_01/artifacts/1/front.png\"], [\"45°半侧面\", "
      "\"task://task_01/artifacts/1/45.png\"], "
      "[\"90°正侧面\", \"task://task_01/artifacts/1/90.png\"], [\"180°背面\", "
      "\"task://task_01/artifacts/1/back.png\"]],\n"
      "  \"minimax/speech-02-hd/female-shaonv\",\n"
      "  \"task://task_02/artifacts/0/voice.mp3\",\n"
      "  [[\"骨相\", \"高颧骨窄下颌\"], [\"体态基线\", \"挺拔微前倾\"]],\n"
      "  [[\"Identity Tokens\", \"linxia_v1\"], [\"LoRA\", \"file://models/linxia.safetensors\"]]\n"
      ")";

  OpenUiTemplate character;
  character.id = "@velquine.core:character_card";
  character.name = "character_card";
  character.title = "角色表演卡";
  character.package_id = std::string(kCorePackage);
  character.signature =
      "character_card(name: string, role: string, actorRef?: string, looks?: string[][], emotionPalette?: string[][], "
      "narrative?: string[][], tags?: string[])";
  character.description =
      "角色表演卡（剧内可变戏剧装配），挂载演员素体，展示可切换剧内多套定妆造型（looks）、成对绑定带妆神态特写图与试听"
      "音频的多模态情绪调色盘（"
      "emotionPalette）及核心人物动机";
  character.props = {
      param("name", "string", true, "角色名"),
      param("role", "string", true, "角色定位"),
      param("actorRef", "string", false, "所挂载的演员素体卡引用（演员名或编号）"),
      param("looks", "string[][]", false,
            "剧内造型谱系 [[造型名, 定妆照URI, 服装锚点?, 道具锚点?], ...]，如 [[\"宫宴\", "
            "\"task://task_03/artifacts/0/look.png\", \"绛红织金长袍\", \"白玉簪\"]]"),
      param("emotionPalette", "string[][]", false,
            "多模态情绪调色盘 [[情绪键, 情绪名, 特写图URI, 试听音频URI, 代表台词, 微表情提示?], "
            "...]；情绪键优先使用音频生成工具的标准情绪"
            "（neutral/happy/sad/angry/fearful/surprised/calm/whisper/"
            "disgusted）或剧内复合键；缺图或缺音频传空字符串，界面提供一键生成"),
      param("narrative", "string[][]", false,
            "仅保留图音无法承载的精简戏剧设定 [[键, 值], ...]，如剧本身份 / 核心动机 / 人物关系"),
      param("tags", "string[]", false, "角色关键词胶囊"),
  };
  character.example =
      "root = character_card(\n"
      "  \"沈昭\",\n"
      "  \"女主角 / 落魄郡主\",\n"
      "  \"林夏\",\n"
      "  [[\"宫宴\", \"task://task_03/artifacts/0/look.png\", \"绛红织金长袍\", \"白玉簪\"]],\n"
      "  [[\"sad\", \"隐忍\", \"task://task_04/artifacts/0/sad.png\", \"task://task_04/artifacts/1/sad.mp3\", "
      "\"我不会再回来了。\", \"眼眶微红，嘴角压住\"], [\"angry\", \"冷怒\", \"\", \"\", \"你再说一遍。\"]],\n"
      "  [[\"核心动机\", \"为家族昭雪\"], [\"人物关系\", \"与太子青梅竹马\"]],\n"
      "  [\"隐忍\", \"复仇\", \"郡主\"]\n"
      ")";
  return {std::move(actor), std::move(character)};
}

const std::string_view kOpenUiLangPrompt = R"(### OpenUI Lang 1.0 语法速查与排版规范

OpenUI 只支持两个模板：`@velquine.core:actor_card`（演员素体卡）与 `@velquine.core:character_card`（角色表演卡）。不支持卡片、堆叠、栅格、表单等任何原子组件。

资源 ID 一律小写加下划线；写成 CharacterCard、charactercard、character-card 等形式都会映射到标准名称 character_card（actor_card 同理）。

- 演员素体卡锁定跨剧复用的中性母本：零表情正脸定妆照、四视图转台、可播放的中性干声试听音频与身份锁定锚点。
- 角色表演卡挂载一位演员，承载剧内可变的定妆造型（looks）、情绪调色盘（emotionPalette）与精简戏剧设定。

在 Markdown 回答中用 `:::openui` 容器块展示此类档案，例如：

:::openui
root = actor_card(
  "林夏",
  "鹅蛋脸，眉骨清晰，鼻梁挺直",
  "task://task_01/artifacts/0/face.png",
  [["0°正面", "task://task_01/artifacts/1/front.png"], ["90°正侧面", "task://task_01/artifacts/1/90.png"]],
  "minimax/speech-02-hd/female-shaonv"
)
:::

:::openui
root = character_card(
  "沈昭",
  "女主角 / 落魄郡主",
  "林夏",
  [["宫宴", "task://task_03/artifacts/0/look.png", "绛红织金长袍"]],
  [["sad", "隐忍", "task://task_04/artifacts/0/sad.png", "task://task_04/artifacts/1/sad.mp3", "我不会再回来了。"]],
  [["核心动机", "为家族昭雪"]],
  ["隐忍", "复仇"]
)
:::

签名：
- `actor_card(name: string, baselineSummary: string, faceRef: string, turnaroundViews: string[][], voiceId: string, voiceSampleRef?: string, identityAnchors?: string[][], modelTruth?: string[][])`：演员素体卡（跨剧复用生物母本）。
- `character_card(name: string, role: string, actorRef?: string, looks?: string[][], emotionPalette?: string[][], narrative?: string[][], tags?: string[])`：角色表演卡（剧内可变戏剧装配）。

参数按签名顺序位置传递：必填参数必须给出；末尾的可选参数可以省略；跳过中间的可选参数时传空数组 [] 或空字符串 ""。

动作表达式：`@ToAssistant(message, context?)` 把消息发回助手；`@OpenUrl(url)` 打开链接。

媒体引用只能使用任务产物 URI（task://<taskId>/artifacts/<n>/<文件名>）、相对工作区的 file:// 路径或 attachment:// 引用，禁止使用 image://、video://、audio://。

行格式：
- looks：[[造型名, 定妆照URI, 服装锚点?, 道具锚点?], ...]
- emotionPalette：[[情绪键, 情绪名, 特写图URI, 试听音频URI, 代表台词, 微表情提示?], ...]；情绪键与核心音频生成工具的标准情绪对齐（neutral、happy、sad、angry、fearful、surprised、calm、whisper、disgusted）；缺失的图片或音频传空字符串，界面会提供一键生成；不要用文字描述音色。
- narrative：[[键, 值], ...]，只写图音无法承载的精简戏剧设定。
- tags：[关键词, ...]
- identityAnchors：[[锚点名, 简短锁定特征], ...]

modelTruth 只放模型真值，如 Identity Tokens 与 LoRA 引用。
)";

}  // namespace vq::tool::openui
