#include "biz/tool/team/turn_tools.hpp"

#include "common/error.hpp"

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
  register_first_come(registry, std::move(groups.extension));
  add_family(registry, std::make_shared<AgentToolFamily>(services.agents, project_id));
  auto knowledge = services.knowledge ? services.knowledge : std::make_shared<UnavailableKnowledge>();
  add_family(registry, std::make_shared<KnowledgeToolFamily>(std::move(knowledge), services.events));
  register_first_come(registry, std::move(groups.media));
  add_family(registry, std::make_shared<EventToolFamily>(services.events));
  register_first_come(registry, std::move(groups.task));
  register_first_come(registry, std::move(groups.browser));
  add_family(registry, std::make_shared<SessionToolFamily>(topic_spawner_adapter(services.ports.topic_spawner)));
  if (services.automation) {
    add_family(registry, std::make_shared<ConnectorToolFamily>(ConnectorToolServices{
                             services.automation, connector_stream_adapter(services.ports.connector_stream),
                             services.connector_capabilities}));
    add_family(registry, std::make_shared<ScheduleToolFamily>(services.automation,
                                                              schedule_trigger_adapter(services.ports.schedule_trigger)));
  }
  if (project_id && *project_id == kAssistantProjectId) {
    add_family(registry, std::make_shared<TeamManagementFamily>(
                             TeamManagementServices{services.teams, services.events, services.approvals}));
  } else {
    add_family(registry, std::make_shared<TeamMemberFamily>(services.members));
  }
}

}  // namespace vq::tool
