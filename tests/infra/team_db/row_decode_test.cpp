#include "infra/team_db/row_decode.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using vq::sqlite::Connection;
using vq::sqlite::Statement;
using namespace vq::team;
namespace tdb = vq::team_db;

namespace {

// Rows are built from literal select lists, so malformed values need no table that
// would refuse them.
class RowDecode : public ::testing::Test {
 protected:
  template <class F>
  auto decode(const std::string& select, F decoder) {
    auto stmt = db_.prepare("SELECT " + select);
    EXPECT_TRUE(stmt.step());
    return decoder(stmt);
  }
  template <class F>
  std::string failure(const std::string& select, F decoder) {
    try {
      decode(select, decoder);
    } catch (const vq::sqlite::SqliteError& e) {
      return e.what();
    }
    return "<no error>";
  }

  Connection db_ = Connection::open(":memory:", {.read_only = false, .create = true, .uri = false});
};

constexpr auto kSchedule = tdb::decode_schedule_row;
constexpr auto kConnector = tdb::decode_connector_row;
constexpr auto kEvent = tdb::decode_connector_event_row;
constexpr auto kDoc = tdb::decode_knowledge_doc_row;
constexpr auto kVersion = tdb::decode_knowledge_version_row;

// A schedule row with `status`/`started` in the joined run columns.
std::string schedule(const std::string& status, const std::string& started) {
  return "'s1' AS id, 't' AS team_id, 'n' AS name, 'every 5m' AS schedule_expr, 'UTC' AS timezone,"
         " 'go' AS prompt_template, 7 AS enabled, NULL AS next_run_at_ms, " + status + " AS status, " +
         started + " AS started_at_ms, 10 AS created_at_ms, 20 AS updated_at_ms";
}
std::string connector(const std::string& caps, const std::string& scope) {
  return "'c1', 't', 'plug', NULL, 'name', " + caps + ", " + scope + ", 0, 1, 3, 4";
}
std::string event(const std::string& direction, const std::string& payload) {
  return "'e1', 'c1', 't', " + direction + ", 'message', 'user', 'Ann', NULL, 'hi', " + payload +
         ", '{\"m\":1}', NULL, 'ses_1', NULL, NULL, 99";
}
std::string doc(const std::string& kind, const std::string& version, const std::string& hits) {
  return "'d1', 't', " + kind + ", ' ON_DEMAND', 'active', 'Title', 'when', NULL, '[\"a\",\"b\"]', " + version +
         ", '# md', 'chg', " + hits + ", NULL, 'rollback', '[]', 1, 2";
}
std::string version(const std::string& v, const std::string& from) {
  return v + ", 'd1', 't', 'sop', 'always', 'T', 'w', 'ops', '[]', 'md', 'cs', 'manual', NULL, 'g1', " + from +
         ", 5";
}

}  // namespace

TEST_F(RowDecode, ScheduleRows) {
  const auto never = decode(schedule("NULL", "NULL"), kSchedule);
  EXPECT_TRUE(never.enabled) << "any non-zero flag is true";
  EXPECT_FALSE(never.next_run_at_ms.has_value());
  EXPECT_FALSE(never.last_run_status.has_value());
  EXPECT_FALSE(never.last_run_at_ms.has_value());
  EXPECT_EQ(never.updated_at_ms, 20);

  const auto ran = decode(schedule("'failed'", "123"), kSchedule);
  EXPECT_EQ(ran.last_run_status, RunStatus::Failed);
  EXPECT_EQ(ran.last_run_at_ms, 123);

  EXPECT_EQ(failure(schedule("'Running'", "1"), kSchedule),
            "Conversion error from type Text at index: 8, unknown variant `Running`, expected one of "
            "`running`, `succeeded`, `failed`, `skipped`");
  EXPECT_EQ(failure(schedule("1", "1"), kSchedule), "Invalid column type Integer at index: 8, name: status");
  EXPECT_EQ(failure("NULL AS id, 't','n','e','z','p',1,NULL,NULL,NULL,1,2", kSchedule),
            "Invalid column type Null at index: 0, name: id");
  EXPECT_EQ(failure("'s','t','n','e','z','p',1,'soon',NULL,NULL,1,2", kSchedule),
            "Invalid column type Text at index: 7, name: 'soon'");
}

TEST_F(RowDecode, ConnectorRows) {
  const auto c = decode(connector("'[\"reply\", \"tools\", \"reply\"]'", "' null '"), kConnector);
  EXPECT_EQ(c.capabilities,
            (std::vector<ConnectorCapability>{ConnectorCapability::Reply, ConnectorCapability::Tools,
                                              ConnectorCapability::Reply}));
  EXPECT_TRUE(c.scope_config.is_null()) << "JSON null is a value, not an absent one";
  EXPECT_FALSE(c.identity_id.has_value());
  EXPECT_FALSE(c.ingress_enabled);
  EXPECT_TRUE(c.enabled);

  struct Case {
    std::string caps, scope, needle;
  } cases[] = {
      {"'[\"reply\", \"send\"]'", "'{}'", "Conversion error from type Text at index: 5, unknown variant `send`"},
      {"'{}'", "'{}'", "Conversion error from type Text at index: 5, invalid type: map"},
      {"'[]'", "'{} x'", "Conversion error from type Text at index: 6, trailing characters at line 1 column 4"},
      {"'[]'", "NULL", "Invalid column type Null at index: 6"},
  };
  for (const auto& k : cases) {
    const std::string text = failure(connector(k.caps, k.scope), kConnector);
    EXPECT_EQ(text.rfind(k.needle, 0), 0u) << text;
  }
}

TEST_F(RowDecode, ConnectorEventRows) {
  const auto none = decode(event("'outbound'", "NULL"), kEvent);
  EXPECT_EQ(none.direction, ConnectorEventDirection::Outbound);
  EXPECT_FALSE(none.payload.has_value());
  EXPECT_EQ(none.external_meta, json::parse(R"({"m":1})"));
  EXPECT_EQ(none.actor_name, "Ann");
  EXPECT_EQ(none.trace_session_id, "ses_1");
  EXPECT_EQ(none.created_at_ms, 99);

  EXPECT_EQ(decode(event("'action'", "'{}'"), kEvent).payload, json::object());
  EXPECT_EQ(failure(event("'action'", "'{oops'"), kEvent).rfind("Conversion error from type Text at index: 9, ", 0),
            0u);
  EXPECT_EQ(failure(event("'INBOUND'", "NULL"), kEvent),
            "Conversion error from type Text at index: 3, unknown variant `INBOUND`, expected one of "
            "`inbound`, `outbound`, `action`");
}

TEST_F(RowDecode, KnowledgeDocumentRows) {
  const auto d = decode(doc("'Charter '", "0", "-5"), kDoc);
  EXPECT_EQ(d.kind, KnowledgeKind::Charter);
  EXPECT_EQ(d.load_mode, KnowledgeLoadMode::OnDemand);
  EXPECT_EQ(d.current_version, 0u);
  EXPECT_EQ(d.hit_count, 0u);
  EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.last_origin, KnowledgeOrigin::Rollback);
  EXPECT_FALSE(d.role_scope.has_value());
  EXPECT_EQ(decode(doc("'sop'", "4294967295", "7"), kDoc).current_version, 4294967295u);

  struct Case {
    std::string row, text;
  } cases[] = {
      {doc("'policy'", "1", "0"),
       "Conversion error from type Text at index: 2, [INVALID_ARGUMENT] invalid knowledge kind 'policy', "
       "expected sop|charter|reference"},
      {doc("'sop'", "4294967296", "0"),
       "Conversion error from type Integer at index: 9, out of range integral type conversion attempted"},
      {doc("'sop'", "-1", "0"),
       "Conversion error from type Integer at index: 9, out of range integral type conversion attempted"},
  };
  for (const auto& k : cases) EXPECT_EQ(failure(k.row, kDoc), k.text);
  EXPECT_EQ(failure("'d1','t','sop','always','active','T','w',NULL,'[1]',1,'m','c',0,NULL,'manual','[]',1,2", kDoc)
                .rfind("Conversion error from type Text at index: 8, invalid type: integer `1`", 0),
            0u);
}

TEST_F(RowDecode, KnowledgeVersionRows) {
  const auto v = decode(version("3", "NULL"), kVersion);
  EXPECT_EQ(v.version, 3u);
  EXPECT_FALSE(v.rolled_back_from_version.has_value());
  EXPECT_EQ(v.role_scope, "ops");
  EXPECT_EQ(v.source_goal_id, "g1");
  EXPECT_FALSE(v.actor_id.has_value());
  EXPECT_EQ(decode(version("4", "2"), kVersion).rolled_back_from_version, 2u);
  EXPECT_EQ(failure(version("4", "-1"), kVersion),
            "Conversion error from type Integer at index: 14, out of range integral type conversion attempted");
  EXPECT_EQ(failure(version("'4'", "NULL"), kVersion), "Invalid column type Text at index: 0, name: '4'");
}

TEST_F(RowDecode, RowsReadFromTheSchemaRoundTripThroughTheJsonForms) {
  db_.exec(
      "CREATE TABLE connector_events (id TEXT, connector_id TEXT, team_id TEXT, direction TEXT, event_type TEXT,"
      " actor_kind TEXT, actor_name TEXT, actor_id TEXT, summary TEXT, payload_json TEXT, external_meta_json TEXT,"
      " dedupe_key TEXT, trace_session_id TEXT, trace_turn_id TEXT, trace_agent_id TEXT, created_at_ms INTEGER);"
      "INSERT INTO connector_events VALUES ('e','c','t','inbound','m','bot',NULL,'a1','s','[1,{\"k\":true}]',NULL,"
      " 'dk',NULL,'turn_1',NULL,42);");
  auto stmt = db_.prepare(
      "SELECT id, connector_id, team_id, direction, event_type, actor_kind, actor_name, actor_id, summary,"
      " payload_json, external_meta_json, dedupe_key, trace_session_id, trace_turn_id, trace_agent_id,"
      " created_at_ms FROM connector_events");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(write_connector_event(tdb::decode_connector_event_row(stmt)),
            json::parse(R"({"id":"e","connectorId":"c","teamId":"t","direction":"inbound","eventType":"m",
              "actorKind":"bot","actorName":null,"actorId":"a1","summary":"s","payload":[1,{"k":true}],
              "externalMeta":null,"dedupeKey":"dk","traceSessionId":null,"traceTurnId":"turn_1",
              "traceAgentId":null,"createdAtMs":42})"));
}
