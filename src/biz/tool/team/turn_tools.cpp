#include "biz/tool/team/turn_tools.hpp"

#include "biz/tool/team/connector_agent_tools.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::tool {

namespace {

// Stands in until the team knowledge store runs.
class UnavailableKnowledge final : public KnowledgeStorePort {
 public:
  [[noreturn]] static void fail() { throw Error("[UNAVAILABLE] team knowledge store is not running"); }
  std::vector<team::KnowledgeDocument> list_documents(const std::string&, std::optional<team::KnowledgeKind>,
                                                      const std::optional<std::string>&) override {
    fail();
  }
  std::optional<team::KnowledgeDocument> get_document(const std::string&, const std::string&) override { fail(); }
  std::optional<team::KnowledgeVersion> get_version(const std::string&, const std::string&, std::uint32_t) override {
    fail();
  }
  team::KnowledgeDocument create_document(const std::string&, const KnowledgeWrite&) override { fail(); }
  team::KnowledgeDocument update_document(const std::string&, const std::string&, const KnowledgeWrite&) override {
    fail();
  }
  void record_hits(const std::string&, const std::vector<std::string>&, std::int64_t) override { fail(); }
};

void add_family(CoreToolRegistry& registry, std::shared_ptr<const ToolFamily> family) {
  register_first_come(registry, family_registry_tools(std::move(family)));
}

}  // namespace

void assemble_turn_tools(CoreToolRegistry& registry, const TurnToolServices& services,
                         const std::optional<std::string>& project_id, TurnToolGroups groups) {
  std::optional<std::string> team_id;
  if (project_id && layout::is_team_scope_id(*project_id)) team_id = std::string(trim(*project_id));
  register_first_come(registry, place_connector_agent_tools(std::move(groups.extension),
                                                            {services.automation, services.is_connector_agent_tool},
                                                            team_id));
  add_family(registry, std::make_shared<AgentToolFamily>(services.agents, project_id));
  auto knowledge = services.knowledge ? services.knowledge : std::make_shared<UnavailableKnowledge>();
  add_family(registry, std::make_shared<KnowledgeToolFamily>(std::move(knowledge), services.events));
  register_first_come(registry, std::move(groups.media));
  add_family(registry, std::make_shared<EventToolFamily>(services.events));
  register_first_come(registry, std::move(groups.task));
  register_first_come(registry, std::move(groups.browser));
  add_family(registry, std::make_shared<SessionToolFamily>());
  if (services.automation) {
    ConnectorToolServices connectors;
    connectors.records = services.automation;
    connectors.capabilities = services.connector_capabilities;
    add_family(registry, std::make_shared<ConnectorToolFamily>(std::move(connectors)));
    add_family(registry, std::make_shared<ScheduleToolFamily>(services.automation));
  }
  if (project_id && *project_id == kAssistantProjectId) {
    add_family(registry, std::make_shared<TeamManagementFamily>(
                             TeamManagementServices{services.teams, services.events, services.approvals}));
  } else {
    add_family(registry, std::make_shared<TeamMemberFamily>(services.members));
  }
}

}  // namespace vq::tool
