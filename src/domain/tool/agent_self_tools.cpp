#include "domain/tool/agent_self_tools.hpp"

#include <algorithm>

namespace vq {

using Json = nlohmann::json;

namespace {

const Json& tier_enum() {
  static const Json v = Json::array({"episodic", "semantic", "procedural"});
  return v;
}

Json string_prop(std::string_view description) {
  return Json{{"type", "string"}, {"description", std::string(description)}};
}

Json tier_prop(std::string_view description) {
  return Json{{"type", "string"}, {"enum", tier_enum()}, {"description", std::string(description)}};
}

Json object_schema(Json properties, std::optional<Json> required = std::nullopt) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (required) s["required"] = std::move(*required);
  return s;
}

Json agent_id_prop(const std::optional<std::string>& agent_id) {
  std::string description = agent_id ? "当前会话智能体自身 ID，必须传 \"" + *agent_id + "\""
                                     : std::string("当前会话智能体自身 ID，必须传入当前会话智能体 ID");
  return string_prop(description);
}

constexpr std::string_view kTaskCategoryDescription = "可选：任务分类（如 视频与分镜制作、Vu接口开发、代码与门禁、排期协同）";

}  // namespace

void append_agent_self_tool_definitions(std::vector<ToolDefinition>& defs, const std::optional<std::string>& agent_id,
                                        const std::vector<std::string>& skill_ids) {
  defs.push_back(ToolDefinition{
      std::string(kAgentProfileReadTool),
      "读取自己的持久化本体配置与真实技能/工具引用；必须显式传入当前会话智能体自身 agentId。",
      object_schema(Json{{"agentId", agent_id_prop(agent_id)}}, Json::array({"agentId"}))});

  defs.push_back(ToolDefinition{
      std::string(kAgentMemoryReadTool),
      "读取当前智能体的独立记忆。传入 id 时读取单条记忆详情；未传 id 时按可选 tier（episodic/semantic/procedural）与 "
      "query 关键词查询记忆列表。",
      object_schema(Json{{"id", string_prop("可选：按记忆 ID 精确读取单条记忆")},
                         {"tier", tier_prop("可选：按记忆层级过滤列表")},
                         {"query", string_prop("可选：按关键词过滤记忆内容或 ID")}})});

  defs.push_back(ToolDefinition{
      std::string(kAgentMemoryWriteTool),
      "写入、更新或删除当前智能体的独立记忆。传入 delete=true 与 id 时删除该记忆；传入 id 与 content（及可选 "
      "tier）时更新已有记忆；仅传入 tier 与 content 时新增记忆。支持传入 taskCategory、contributionScore 与 "
      "keySteps 进行结构化演化。",
      object_schema(Json{
          {"id", string_prop("记忆 ID（更新或删除时必填；新增时可选）")},
          {"tier", tier_prop("记忆层级（新增时必填；更新时可选迁移层级）")},
          {"content", string_prop("记忆内容（新增或更新时必填）")},
          {"delete", Json{{"type", "boolean"}, {"description", "设为 true 时按 id 删除该条记忆"}}},
          {"taskCategory", string_prop(kTaskCategoryDescription)},
          {"contributionScore",
           Json{{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}, {"description", "可选：综合贡献度（0.0 ~ 1.0）"}}},
          {"keySteps",
           Json{{"type", "array"}, {"items", Json{{"type", "object"}}}, {"description", "可选：关键步骤贡献度列表"}}},
      })});

  defs.push_back(ToolDefinition{
      std::string(kAgentMemoryRecallTool),
      "按任务分类（taskCategory）与目标关键词从当前智能体记忆库中执行 JITRL "
      "贡献度排序召回（按对结果的贡献度从高到低返回关键步骤与经验，并自动累加召回次数）。在开始执行任务前调用。",
      object_schema(Json{
          {"taskCategory", string_prop(kTaskCategoryDescription)},
          {"query", string_prop("可选：任务目标或检索关键词")},
          {"tier", tier_prop("可选：限定记忆层级")},
          {"limit", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"description", "返回最大条数，默认 8"}}},
      })});

  std::vector<std::string> tool_names;
  tool_names.reserve(defs.size() + 1);
  for (const auto& d : defs) tool_names.push_back(d.name);
  tool_names.emplace_back(kAgentProfileUpdateTool);
  std::sort(tool_names.begin(), tool_names.end());
  tool_names.erase(std::unique(tool_names.begin(), tool_names.end()), tool_names.end());

  defs.push_back(ToolDefinition{
      std::string(kAgentProfileUpdateTool),
      "更新自己的本体配置，未提供字段保留原值；必须显式传入当前会话智能体自身 "
      "agentId；name须2–4字纯中文；systemPrompt仅刻画智能体人物底色与长期擅长志向追求（不写具体项目组职位职责或工作方式）"
      "；skills与tools只能引用真实已安装技能ID与已注册工具ID。模型与榜样不可修改。",
      object_schema(
          Json{
              {"agentId", agent_id_prop(agent_id)},
              {"reason", Json{{"type", "string"}}},
              {"skills", Json{{"type", "array"}, {"items", Json{{"type", "string"}, {"enum", skill_ids}}}}},
              {"tools", Json{{"type", "array"}, {"items", Json{{"type", "string"}, {"enum", tool_names}}}}},
              {"avatar",
               string_prop("HTTPS图片URL，或当前工具工作目录内的PNG/JPEG/WebP相对路径（不超过20MiB）。"
                           "生成自己的头像后必须调用此字段并用agent.profile.read核对；仅交付图片不是更换头像。")},
          },
          Json::array({"agentId"}))});
}

}  // namespace vq
