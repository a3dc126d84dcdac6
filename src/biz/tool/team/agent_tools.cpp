#include "biz/tool/team/agent_tools.hpp"

#include <array>
#include <numeric>

#include "biz/model/prompts.hpp"
#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_args.hpp"
#include "infra/agent_store/agent_store.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

constexpr std::string_view kList = "@velquine.core:agent.list";
constexpr std::string_view kRecruit = "@velquine.core:agent.recruit";
constexpr std::string_view kAsk = "@velquine.core:ask";

// The six built-in avatars, chosen by the new id's byte sum: robot, knight, nautilus, lotus robot,
// kettle robot, quokka.
constexpr std::array<std::string_view, 6> kAvatars = {
    "https://assets.velquine.app/avatars/robot.png",        "https://assets.velquine.app/avatars/knight.png",
    "https://assets.velquine.app/avatars/nautilus.png",     "https://assets.velquine.app/avatars/lotus-robot.png",
    "https://assets.velquine.app/avatars/kettle-robot.png", "https://assets.velquine.app/avatars/quokka.png"};

class StoreDirectory final : public AgentDirectory {
 public:
  explicit StoreDirectory(std::filesystem::path data_dir) : agents_dir_(agent_store::default_agents_dir(data_dir)) {}
  std::vector<AgentProfile> list_agents(const std::optional<std::string>&) override {
    return agent_store::list_agent_profiles(agents_dir_, {}, std::nullopt);
  }
  void create_agent(const AgentProfile& profile, const std::optional<std::string>&) override {
    agent_store::save_agent_profile(agents_dir_, profile, {}, std::nullopt);
  }

 private:
  std::filesystem::path agents_dir_;
};

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool blank(const std::optional<std::string>& v) { return !v || trim(*v).empty(); }

json option_schema() {
  return object_schema({{"label", {{"type", "string"}}}, {"description", {{"type", "string"}}}}, {"label"});
}

// Code points of a UTF-8 text; none when it is not valid.
std::optional<std::vector<char32_t>> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::shared_ptr<AgentDirectory> agent_store_directory(std::filesystem::path data_dir) {
  return std::make_shared<StoreDirectory>(std::move(data_dir));
}

std::string recruit_name(const std::optional<std::string>& name) {
  if (name) {
    const std::string trimmed(trim(*name));
    if (auto cps = code_points(trimmed); cps && cps->size() >= 2 && cps->size() <= 4 &&
                                         std::all_of(cps->begin(), cps->end(),
                                                     [](char32_t c) { return c >= 0x4E00 && c <= 0x9EFF; }))
      return trimmed;
  }
  return "破局者";
}

AgentProfile build_recruit_profile(const json& arguments) {
  RecruitDto dto;
  try {
    dto = read_recruit_args(arguments);
  } catch (const std::exception& e) {
    throw Error(std::string("[INVALID_ARGUMENT] invalid recruit arguments: ") + e.what());
  }
  std::vector<std::string> models;
  for (const auto& m : dto.roleModels.value_or(std::vector<std::string>{}))
    if (auto t = trim(m); !t.empty()) models.emplace_back(t);
  if (models.empty()) throw Error("[INVALID_ARGUMENT] roleModels requires at least one role model");
  std::string joined;
  for (const auto& m : models) joined += (joined.empty() ? "" : "、") + m;

  AgentProfile p;
  p.name = recruit_name(dto.name);
  p.id = "agt_" + uuid_v4_simple();
  p.signature = blank(dto.signature) ? "向" + joined + "学习，以洞察推动行动。" : *dto.signature;
  p.desired_work = blank(dto.desiredWork)
                       ? "长期学习" + joined + "的思考方式，擅长透过现象理解问题、连接证据与实践，持续形成可复用的专业判断与创造力。"
                       : *dto.desiredWork;
  if (!blank(dto.systemPrompt)) {
    p.system_prompt = *dto.systemPrompt;
  } else {
    const std::array<model::PromptPair, 3> pairs{model::PromptPair{"name", *p.name}, model::PromptPair{"models", joined},
                                                 model::PromptPair{"desired_work", *p.desired_work}};
    p.system_prompt =
        model::render_prompt_template(model::resolve_prompts_dir(), model::PromptKind::AgentRecruitSystemPrompt, pairs).text;
  }
  const unsigned sum = std::accumulate(p.id.begin(), p.id.end(), 0u,
                                       [](unsigned acc, char c) { return acc + static_cast<unsigned char>(c); });
  p.avatar = std::string(kAvatars[sum % kAvatars.size()]);
  // The agent store refuses a profile without a likeness; the role models are what the recruit
  // is modelled on.
  p.likeness = joined;
  p.role_models = std::move(models);
  return p;
}

json build_ask_card(const json& arguments) {
  AskDto dto;
  try {
    dto = read_ask_args(arguments);
  } catch (const std::exception& e) {
    throw Error(std::string("[INVALID_ARGUMENT] invalid ask arguments: ") + e.what());
  }
  const auto valid = [](const std::optional<std::string>& q, const std::vector<AskOption>& options) {
    return !blank(q) && options.size() >= 2 &&
           std::none_of(options.begin(), options.end(), [](const AskOption& o) { return trim(o.label).empty(); });
  };
  const bool batch = dto.questions && !dto.questions->empty();
  bool ok = true;
  if (batch) {
    for (const auto& q : *dto.questions) ok = ok && valid(q.question, q.options);
  } else {
    ok = valid(dto.question, dto.options.value_or(std::vector<AskOption>{}));
  }
  if (!ok) throw Error("[INVALID_ARGUMENT] ask requires a question and at least two non-empty options");
  json card{{"status", "awaiting_user_choice"}, {"allowCustom", dto.allowCustom.value_or(false)}};
  if (batch) {
    const auto& first = dto.questions->front();
    card["question"] = first.question;
    card["options"] = write_ask_options(first.options);
    json questions = json::array();
    for (const auto& q : *dto.questions)
      questions.push_back({{"id", opt(q.id)},
                           {"header", opt(q.header)},
                           {"question", q.question},
                           {"options", write_ask_options(q.options)},
                           {"recommended", q.recommended.value_or(json(nullptr))},
                           {"multi", q.multi ? json(*q.multi) : json(nullptr)}});
    card["questions"] = std::move(questions);
  } else {
    card["question"] = *dto.question;
    card["options"] = write_ask_options(*dto.options);
  }
  return card;
}

std::vector<ToolDefinition> AgentToolFamily::definitions() const {
  json question = object_schema({{"id", {{"type", "string"}}},
                                 {"header", {{"type", "string"}}},
                                 {"question", {{"type", "string"}}},
                                 {"options", {{"type", "array"}, {"items", option_schema()}}},
                                 {"recommended", {{"type", {"string", "array"}}, {"items", {{"type", "string"}}}}},
                                 {"multi", {{"type", "boolean"}}}},
                                {"question", "options"});
  return {
      {std::string(kList), "List all agents in the space with their profile, signature and desired work.",
       object_schema(json::object())},
      {std::string(kRecruit),
       "Recruit and onboard a new agent with roleModels (榜样), 2-4 Chinese char name, signature, desiredWork, and "
       "cross-position systemPrompt.",
       object_schema({{"name", {{"type", "string"}}},
                      {"signature", {{"type", "string"}}},
                      {"desiredWork", {{"type", "string"}}},
                      {"systemPrompt", {{"type", "string"}}},
                      {"roleModels", {{"type", "array"}, {"items", {{"type", "string"}}}}}},
                     {"roleModels"})},
      {std::string(kAsk),
       "Present an interactive question card to the user when key parameters need confirmation before executing an "
       "action. Supports a single question (question + options) or a batch of questions.",
       object_schema({{"question", {{"type", "string"}}},
                      {"options", {{"type", "array"}, {"items", option_schema()}}},
                      {"allowCustom", {{"type", "boolean"}}},
                      {"questions", {{"type", "array"}, {"items", std::move(question)}}}})},
  };
}

rt::Task<ToolOutput> AgentToolFamily::execute(std::string name, json arguments) const {
  if (name != kList && name != kRecruit && name != kAsk) co_return unknown_family_tool("agent", name);
  auto directory = directory_;
  auto project = project_id_;
  auto body = [directory, project, name, arguments]() -> rt::Task<ToolOutput> {
    if (name == kAsk) co_return ToolOutput{std::nullopt, build_ask_card(arguments), true};
    if (name == kList) {
      auto job = [directory, project] { return directory->list_agents(project); };
      const auto agents = co_await rt::spawn_blocking(std::move(job));
      json list = json::array();
      for (const auto& a : agents)
        list.push_back({{"id", a.id},
                        {"name", opt(a.name)},
                        {"signature", opt(a.signature)},
                        {"description", opt(a.description)},
                        {"desiredWork", opt(a.desired_work)},
                        {"roleModels", a.role_models},
                        {"avatar", opt(a.avatar)},
                        {"status", opt(a.status)}});
      co_return ToolOutput{std::nullopt, json{{"agents", std::move(list)}}, true};
    }
    AgentProfile profile = build_recruit_profile(arguments);
    auto job = [directory, project, profile] { directory->create_agent(profile, project); };
    co_await rt::spawn_blocking(std::move(job));
    co_return ToolOutput{std::nullopt, json{{"agent", agent_profile_to_value(profile)}}, true};
  };
  co_return co_await family_call(std::move(body));
}

}  // namespace vq::tool
