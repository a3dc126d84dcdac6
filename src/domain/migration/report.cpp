#include "domain/migration/report.hpp"

#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq::migration {

namespace {
using Ordered = nlohmann::ordered_json;

Ordered optional_text(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }

const std::string& utf8_path(const std::string& p) {
  if (!is_valid_utf8(p)) throw Error("path contains invalid UTF-8 characters");
  return p;
}
}  // namespace

std::string write_migration_report(const Report& r) {
  Ordered out;
  out["schema_version"] = r.schema_version;
  out["complete"] = r.complete;
  out["source_root"] = utf8_path(r.source_root);
  out["target_root"] = utf8_path(r.target_root);
  out["source_identity"] = r.source_identity;
  out["target_identity"] = r.target_identity;
  out["source_manifest_sha256"] = r.source_manifest_sha256;
  out["copied_entries"] = r.copied_entries;
  out["copied_bytes"] = r.copied_bytes;
  out["changed_json_files"] = r.changed_json_files;
  out["database_renamed"] = r.database_renamed;
  out["session_content_sha256"] = optional_text(r.session_content_sha256);
  Ordered digests = Ordered::object();
  for (const auto& [file, digest] : r.official_migration_sync_sha256) digests[file] = digest;
  out["official_migration_sync_sha256"] = std::move(digests);
  Ordered syncs = Ordered::array();
  for (const auto& s : r.official_migration_sync) {
    Ordered item;
    item["file"] = s.file;
    item["old_sha256"] = optional_text(s.old_sha256);
    item["new_sha256"] = s.new_sha256;
    item["classification"] = s.classification;
    item["replacement_rules"] = s.replacement_rules;
    syncs.push_back(std::move(item));
  }
  out["official_migration_sync"] = std::move(syncs);
  return out.dump(2);
}

Report read_migration_report(std::string_view text) {
  const json::Node node = vq::json::parse(text);
  if (!node.is_object()) throw json::invalid_type(node, "struct Report");
  return json::read<Report>(node);
}

}  // namespace vq::migration
