#include "infra/migration/prepare_data_dir.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log/daily_log.hpp"
#include "common/util/os_error.hpp"
#include "domain/fs/layout.hpp"
#include "infra/migration/copy_migrations.hpp"
#include "infra/migration/helpers.hpp"
#include "infra/migration/layout_migration.hpp"
#include "infra/session_queue/chat_queue_file_store.hpp"

namespace vq::migration {

namespace fs = std::filesystem;

DataRootMigrationSummary prepare_data_dir_job(const fs::path& data_dir, const std::optional<fs::path>& profile_from,
                                              const std::optional<fs::path>& profile_to) {
  DataRootMigrationSummary summary;
  summary.target_root = data_dir;
  DataRootOutcome root;
  try {
    root = migrate_legacy_data_root(data_dir);
  } catch (const std::exception& e) {
    throw Error(std::string("legacy data migration failed: ") + e.what());
  }
  summary.performed = root.migrated_now;
  summary.source_root = root.legacy_root;
  summary.report_path = root.marker_path;

  if (profile_from && profile_to) {
    try {
      migrate_legacy_profile(*profile_from, *profile_to);
    } catch (const std::exception& e) {
      throw Error(std::string("legacy profile migration failed: ") + e.what());
    }
  }

  // Logging creates D/logs, so it starts only after the copy migrations: a data directory that
  // exists already is one the data-root copy must never replace.
  log::init_logging(data_dir);

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw Error("failed to create data dir " + data_dir.string() + ": " + os_error_text(ec));

  LayoutMigrationSummary layout;
  try {
    layout = run_layout_migration(data_dir, LayoutMigrationOptions{.keep_data_root_records = root.legacy_root.has_value()});
  } catch (const std::exception& e) {
    throw Error(std::string("layout migration failed: ") + e.what());
  }
  if (layout.migrated) {
    std::fprintf(stderr, "velquine data layout migrated: %llu session(s), %llu memory(ies), %llu extension(s)\n",
                 static_cast<unsigned long long>(layout.sessions), static_cast<unsigned long long>(layout.memories),
                 static_cast<unsigned long long>(layout.extensions));
    std::fflush(stderr);
  }
  layout::flatten_scoped_extension_dirs(data_dir);
  write_relay_manifest_quietly(data_dir);
  session::install_chat_queue_document_store(
      std::make_shared<session::ChatQueueFileStore>(layout::chat_queues_path(data_dir)));
  return summary;
}

std::string migration_summary_json(const DataRootMigrationSummary& s) {
  nlohmann::ordered_json out;
  out["performed"] = s.performed;
  out["source_root"] = s.source_root ? nlohmann::ordered_json(s.source_root->string()) : nullptr;
  out["target_root"] = s.target_root.string();
  out["report_path"] = s.report_path ? nlohmann::ordered_json(s.report_path->string()) : nullptr;
  return out.dump();
}

}  // namespace vq::migration
