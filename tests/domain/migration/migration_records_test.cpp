#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/migration/legacy_team_records.hpp"
#include "domain/migration/report.hpp"

namespace vq::migration {
namespace {

using ::testing::HasSubstr;

constexpr const char* kMinimalReport = R"({"schema_version":1,"complete":true,"source_root":"/a","target_root":"/b",
  "source_identity":"1:2","target_identity":"1:3","source_manifest_sha256":"ff","copied_entries":3,
  "copied_bytes":10,"changed_json_files":["settings.json"],"database_renamed":false})";

TEST(MigrationReport, OptionalKeysReadAsEmptyAndAreWrittenBackInFieldOrder) {
  const Report r = read_migration_report(kMinimalReport);
  EXPECT_FALSE(r.session_content_sha256);
  EXPECT_TRUE(r.official_migration_sync_sha256.empty());
  EXPECT_TRUE(r.official_migration_sync.empty());
  const std::string text = write_migration_report(r);
  EXPECT_EQ(text.substr(0, 24), "{\n  \"schema_version\": 1,");
  const char* order[] = {"schema_version", "complete", "source_root", "target_root", "source_identity",
                         "target_identity", "source_manifest_sha256", "copied_entries", "copied_bytes",
                         "changed_json_files", "database_renamed", "session_content_sha256",
                         "official_migration_sync_sha256", "official_migration_sync"};
  std::size_t at = 0;
  for (const char* key : order) {
    const auto next = text.find(std::string("\"") + key + "\"", at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  EXPECT_THAT(text, HasSubstr("\"session_content_sha256\": null"));
  EXPECT_THAT(text, HasSubstr("\"official_migration_sync_sha256\": {}"));
  EXPECT_EQ(read_migration_report(text).copied_bytes, 10u);
}

TEST(MigrationReport, RefusedReports) {
  const std::string base = kMinimalReport;
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::pair<std::string, std::string> cases[] = {
      {with("\"copied_bytes\":10", "\"copied_bytes\":-1"), "invalid value: integer `-1`, expected u64"},
      {with("\"copied_bytes\":10", "\"copied_bytes\":1.5"), "u64"},
      {with("\"schema_version\":1", "\"schemaVersion\":1"), "missing field `schema_version`"},
      {with("\"complete\":true", "\"complete\":true,\"complete\":true"), "duplicate field `complete`"},
      {"[]", "Report"},
  };
  for (const auto& [text, says] : cases) {
    try {
      read_migration_report(text);
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(says)) << text;
    }
  }
  Report bad;
  bad.source_root = "/a\xff";
  EXPECT_THROW(write_migration_report(bad), std::exception);
}

TEST(LegacyTeamRecords, ReadingRules) {
  const LegacyChannel empty = read_legacy_channel(json::parse("{}"));
  EXPECT_EQ(empty.id, "");
  EXPECT_FALSE(empty.enabled);
  const LegacyTeamSession null_scope =
      read_legacy_team_session(json::parse(R"({"fileScope":null,"createdAtUnixMs":9223372036854775808})"));
  EXPECT_FALSE(null_scope.fileScope);
  EXPECT_EQ(null_scope.createdAtUnixMs, std::uint64_t{1} << 63);
  EXPECT_EQ(read_legacy_team_session(json::parse(R"({"fileScope":[]})")).fileScope, std::vector<std::string>{});
  EXPECT_FALSE(read_legacy_channel_message(json::parse(R"({"createdAtUnixMs":null})")).createdAtUnixMs);

  const char* refused[] = {R"({"enabled":"yes"})", R"({"id":"a","id":"b"})", R"({"createdAtUnixMs":-5})",
                           R"({"updatedAtUnixMs":-1})", R"({"createdAtUnixMs":1.5})"};
  for (const char* text : refused) EXPECT_THROW(read_legacy_channel(json::parse(text)), std::exception) << text;
  EXPECT_THROW(read_legacy_channel_message(json::parse(R"({"createdAtUnixMs":-5})")), std::exception);
  EXPECT_THROW(read_legacy_team_session(json::parse(R"({"createdAtUnixMs":-5})")), std::exception);
}

}  // namespace
}  // namespace vq::migration
