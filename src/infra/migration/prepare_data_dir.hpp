#pragma once
// The data-directory preparation job of start-up: logging, the legacy data-root copy, the
// legacy profile copy on request, the data directory itself, the layout migration and the
// extension-folder tidy-up. Its summary is what --migrate-data-only prints.
#include <filesystem>
#include <optional>
#include <string>

namespace vq::migration {

struct DataRootMigrationSummary {
  bool performed = false;  // a legacy root was copied in by this run
  std::optional<std::filesystem::path> source_root;
  std::filesystem::path target_root;
  std::optional<std::filesystem::path> report_path;
};

// Runs on one blocking thread before any store is opened. Throws vq::Error with
// "legacy data migration failed: ...", "legacy profile migration failed: ...",
// "failed to create data dir <dir>: ..." or "layout migration failed: ..."; start-up stops.
DataRootMigrationSummary prepare_data_dir_job(const std::filesystem::path& data_dir,
                                              const std::optional<std::filesystem::path>& migrate_profile_from,
                                              const std::optional<std::filesystem::path>& migrate_profile_to);

// The compact JSON line printed by --migrate-data-only.
std::string migration_summary_json(const DataRootMigrationSummary& summary);

}  // namespace vq::migration
