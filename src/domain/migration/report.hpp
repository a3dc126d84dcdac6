#pragma once
// The completion marker of the two copy migrations (the data-root copy writes
// ".velquine-data-migration-v1.json", the profile copy ".velquine-profile-migration-v1.json"):
// what was copied from where to where, with the identities and digests that let a later start
// check that the marker belongs to this very source and target.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/strict.hpp"

namespace vq::migration {

struct OfficialAssetSync {
  std::string file;
  std::optional<std::string> old_sha256;
  std::string new_sha256;
  std::string classification;
  std::vector<std::string> replacement_rules;
};

struct Report {
  std::uint32_t schema_version = 1;
  bool complete = true;
  std::string source_root;
  std::string target_root;
  std::string source_identity;
  std::string target_identity;
  std::string source_manifest_sha256;
  std::uint64_t copied_entries = 0;
  std::uint64_t copied_bytes = 0;
  std::vector<std::string> changed_json_files;
  bool database_renamed = false;
  std::optional<std::string> session_content_sha256;
  std::map<std::string, std::string> official_migration_sync_sha256;
  std::vector<OfficialAssetSync> official_migration_sync;
};

// The marker's text: pretty-printed with a two-space indent, all fourteen keys in field order
// (absent digests as null). Throws vq::Error "path contains invalid UTF-8 characters" for a root
// that is not UTF-8.
std::string write_migration_report(const Report& report);
// Reads a marker's text; throws vq::Error with the JSON reader's text for a refused report.
Report read_migration_report(std::string_view text);

}  // namespace vq::migration

template <>
struct vq::json::Record<vq::migration::OfficialAssetSync> {
  using T = vq::migration::OfficialAssetSync;
  static constexpr std::string_view name = "OfficialAssetSync";
  static constexpr auto fields = std::tuple{
      json::req("file", &T::file),
      json::def("old_sha256", &T::old_sha256),
      json::req("new_sha256", &T::new_sha256),
      json::req("classification", &T::classification),
      json::req("replacement_rules", &T::replacement_rules),
  };
};

template <>
struct vq::json::Record<vq::migration::Report> {
  using T = vq::migration::Report;
  static constexpr std::string_view name = "Report";
  static constexpr auto fields = std::tuple{
      json::req("schema_version", &T::schema_version),
      json::req("complete", &T::complete),
      json::req("source_root", &T::source_root),
      json::req("target_root", &T::target_root),
      json::req("source_identity", &T::source_identity),
      json::req("target_identity", &T::target_identity),
      json::req("source_manifest_sha256", &T::source_manifest_sha256),
      json::req("copied_entries", &T::copied_entries),
      json::req("copied_bytes", &T::copied_bytes),
      json::req("changed_json_files", &T::changed_json_files),
      json::req("database_renamed", &T::database_renamed),
      json::def("session_content_sha256", &T::session_content_sha256),
      json::def("official_migration_sync_sha256", &T::official_migration_sync_sha256),
      json::def("official_migration_sync", &T::official_migration_sync),
  };
};
