#include "common/error.hpp"
#include "domain/team/automation.hpp"
#include "domain/team/knowledge.hpp"
#include "domain/team/roster.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace vq::team;

namespace {

using vq::test::error_of;

KnowledgeDocument sample_doc() {
  KnowledgeDocument d;
  d.doc_id = "kd_1";
  d.team_id = "team_a";
  d.kind = KnowledgeKind::Sop;
  d.load_mode = KnowledgeLoadMode::Always;
  d.title = "T";
  d.tags = {"x", "y"};
  d.current_version = 4294967295u;
  d.hit_count = 18446744073709551615ull;
  d.last_origin = KnowledgeOrigin::AgentAuthored;
  d.content_md = "# body";
  d.latest_change_summary = "first";
  return d;
}

}  // namespace

TEST(KnowledgeForms, OptionalKeysAbsentAndFullRangeNumbers) {
  const json doc = write_knowledge_document(sample_doc());
  EXPECT_FALSE(doc.contains("roleScope"));
  EXPECT_FALSE(doc.contains("lastHitAtMs"));
  EXPECT_EQ(doc["lastOrigin"], "agent_authored");
  EXPECT_EQ(doc["currentVersion"].get<std::uint64_t>(), 4294967295u);
  EXPECT_EQ(doc["hitCount"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(doc["contentMd"], "# body");
  EXPECT_EQ(doc["tags"], json::parse(R"(["x","y"])"));

  auto with = sample_doc();
  with.role_scope = "lead";
  with.last_hit_at_ms = 17;
  const json doc2 = write_knowledge_document(with);
  EXPECT_EQ(doc2["roleScope"], "lead");
  EXPECT_EQ(doc2["lastHitAtMs"], 17);

  const json list = write_knowledge_document_list({sample_doc(), with});
  ASSERT_EQ(list.size(), 2u);
  for (const auto& summary : list) {
    EXPECT_FALSE(summary.contains("contentMd"));
    EXPECT_FALSE(summary.contains("latestChangeSummary"));
    EXPECT_TRUE(summary.contains("lastOrigin"));
  }
  EXPECT_EQ(list[1]["roleScope"], "lead");
}

TEST(KnowledgeForms, VersionRollbackSourceIsNullUnlessRolledBack) {
  KnowledgeVersion v;
  v.version = 3;
  v.origin = KnowledgeOrigin::Manual;
  json out = write_knowledge_version(v);
  ASSERT_TRUE(out.contains("rolledBackFromVersion"));
  EXPECT_TRUE(out["rolledBackFromVersion"].is_null());
  EXPECT_FALSE(out.contains("actorId"));
  EXPECT_FALSE(out.contains("sourceGoalId"));

  v.origin = KnowledgeOrigin::Rollback;
  v.rolled_back_from_version = 1;
  v.actor_id = "agt_x";
  out = write_knowledge_version(v);
  EXPECT_EQ(out["rolledBackFromVersion"], 1);
  EXPECT_EQ(out["origin"], "rollback");
  EXPECT_EQ(out["actorId"], "agt_x");
}

TEST(KnowledgeEnums, EveryTextRoundTripsThroughItsParser) {
  for (auto k : {KnowledgeKind::Charter, KnowledgeKind::Sop, KnowledgeKind::Reference})
    EXPECT_EQ(parse_knowledge_kind(to_string(k)), k);
  for (auto m : {KnowledgeLoadMode::OnDemand, KnowledgeLoadMode::Always})
    EXPECT_EQ(parse_knowledge_load_mode(to_string(m)), m);
  for (auto s : {KnowledgeStatus::Active, KnowledgeStatus::Archived})
    EXPECT_EQ(parse_knowledge_status(to_string(s)), s);
  for (auto o : {KnowledgeOrigin::Manual, KnowledgeOrigin::AutoDistilled, KnowledgeOrigin::Rollback,
                 KnowledgeOrigin::AgentAuthored})
    EXPECT_EQ(parse_knowledge_origin(to_string(o)), o);
}

TEST(KnowledgeEnums, ParsersNormaliseAndNameTheNormalisedValue) {
  EXPECT_EQ(parse_knowledge_kind(" Charter \t"), KnowledgeKind::Charter);
  EXPECT_EQ(parse_knowledge_load_mode("ON_DEMAND"), KnowledgeLoadMode::OnDemand);

  struct Case {
    std::function<void()> fn;
    const char* text;
  } cases[] = {
      {[] { parse_knowledge_kind(" Policy "); },
       "[INVALID_ARGUMENT] invalid knowledge kind 'policy', expected sop|charter|reference"},
      {[] { parse_knowledge_load_mode("Lazy"); },
       "[INVALID_ARGUMENT] invalid knowledge loadMode 'lazy', expected always|on_demand"},
      {[] { parse_knowledge_status(""); }, "[INVALID_ARGUMENT] invalid knowledge status '', expected active|archived"},
      {[] { parse_knowledge_origin("auto-distilled"); },
       "[INVALID_ARGUMENT] invalid knowledge origin 'auto-distilled', expected "
       "manual|agent_authored|auto_distilled|rollback"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.fn), c.text);
}

TEST(AutomationForms, AbsentValuesAreWrittenAsNull) {
  TeamSchedule s;
  s.id = "sch_1";
  s.enabled = true;
  const json sj = write_team_schedule(s);
  for (const char* key : {"nextRunAtMs", "lastRunStatus", "lastRunAtMs"}) {
    ASSERT_TRUE(sj.contains(key)) << key;
    EXPECT_TRUE(sj[key].is_null()) << key;
  }
  s.last_run_status = RunStatus::Succeeded;
  s.last_run_at_ms = 5;
  EXPECT_EQ(write_team_schedule_list({s})[0]["lastRunStatus"], "succeeded");

  ScheduleRun r;
  r.id = "run_1";
  const json rj = write_schedule_run(r);
  EXPECT_EQ(rj["status"], "running");
  EXPECT_EQ(rj["triggerSource"], "manual");
  for (const char* key :
       {"finishedAtMs", "durationMs", "summary", "errorMessage", "traceSessionId", "traceTurnId", "traceAgentId"}) {
    ASSERT_TRUE(rj.contains(key)) << key;
    EXPECT_TRUE(rj[key].is_null()) << key;
  }
  r.trigger_source = TriggerSource::Scheduled;
  EXPECT_EQ(write_schedule_run_list({r})[0]["triggerSource"], "scheduled");

  ConnectorEvent e;
  e.id = "ev";
  e.direction = ConnectorEventDirection::Action;
  json ej = write_connector_event(e);
  EXPECT_EQ(ej.size(), 16u);
  EXPECT_TRUE(ej.contains("payload") && ej["payload"].is_null());
  EXPECT_EQ(ej["direction"], "action");
  e.payload = json::object();
  e.external_meta = json::parse(R"({"k":[1]})");
  ej = write_connector_event_list({e})[0];
  EXPECT_EQ(ej["payload"], json::object());
  EXPECT_EQ(ej["externalMeta"]["k"][0], 1);
}

TEST(AutomationEnums, ExactMatchOrUnknownVariantText) {
  EXPECT_EQ(parse_run_status("skipped"), RunStatus::Skipped);
  EXPECT_EQ(parse_connector_capability("tools"), ConnectorCapability::Tools);
  EXPECT_EQ(parse_connector_event_direction("outbound"), ConnectorEventDirection::Outbound);
  EXPECT_EQ(error_of([] { parse_run_status("Running"); }),
            "unknown variant `Running`, expected one of `running`, `succeeded`, `failed`, `skipped`");
  EXPECT_EQ(error_of([] { parse_connector_capability("send"); }),
            "unknown variant `send`, expected one of `ingress`, `reply`, `tools`");
  EXPECT_EQ(error_of([] { parse_connector_event_direction(" inbound"); }),
            "unknown variant ` inbound`, expected one of `inbound`, `outbound`, `action`");
}

TEST(RosterForms, MemberKeysRenderInKeyOrderAndResultsCarryEveryKey) {
  const TeamMember m{"mbr_1", "team_a", "agt_1", "Lead", "", true};
  EXPECT_EQ(
      write_team_member(m).dump(),
      R"({"agentId":"agt_1","description":"","isLead":true,"memberId":"mbr_1","teamId":"team_a","title":"Lead"})");
  EXPECT_EQ(write_team_roster({"team_a", "", {}}).dump(), R"({"members":[],"teamId":"team_a","title":""})");
  const json added = write_member_added(false, true, m);
  EXPECT_EQ(added["added"], false);
  EXPECT_EQ(added["alreadyMember"], true);
  EXPECT_EQ(added["member"]["memberId"], "mbr_1");
  EXPECT_EQ(write_member_removed(false, "team_a", "", "").dump(),
            R"({"agentId":"","memberId":"","removed":false,"teamId":"team_a"})");
}

TEST(EntryReaders, MemberEntriesSkipWhatDoesNotFit) {
  const json members = json::parse(R"([
    {"id": 7, "agentId": "agt_num"},
    {"id": "mbr_a", "agentId": "agt_a"},
    {"id": "mbr_b", "agentId": "agt_b", "title": "B", "description": 3, "isLead": "true"},
    {"id": "mbr_c", "agentId": "agt_c", "isLead": true},
    {"id": "mbr_d"},
    "mbr_e",
    null
  ])");
  const auto entries = read_member_entries(members, "team_x");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (TeamMember{"mbr_a", "team_x", "agt_a", "", "", false}));
  EXPECT_EQ(entries[1], (TeamMember{"mbr_b", "team_x", "agt_b", "B", "", false}));
  EXPECT_EQ(entries[2], (TeamMember{"mbr_c", "team_x", "agt_c", "", "", true}));
  EXPECT_TRUE(read_member_entries(json::object(), "team_x").empty());
}

TEST(EntryReaders, AttachmentReferencesKeepOnlyTheEssentials) {
  EXPECT_EQ(slim_attachment_ids(json::parse(R"(["a", null, 3, "b"])")), json::parse(R"(["a","b"])"));
  EXPECT_EQ(slim_attachment_entries(json::parse(
                R"(["s", {}, {"name": "n", "size": 3, "url": "u"},
                    {"id": 1, "attachmentId": "att", "mimeType": "m", "type": "t", "x": 0}])")),
            json::parse(R"([{"name":"n"},{"attachmentId":"att","id":1,"mimeType":"m","type":"t"}])"));
  EXPECT_EQ(slim_attachment_entries(json("x")), json::array());
}
