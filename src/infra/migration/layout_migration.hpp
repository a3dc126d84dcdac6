#pragma once
// Brings any older layout of the data directory into the current one (v2), in place, at every
// start. The detection is the record of completion: a directory in the current layout only has
// its sessions consolidated. Every step skips what is already at its target, so a migration that
// died half-way resumes at the next start; content no current file holds is set aside under
// D/legacy, never deleted.
#include <cstdint>
#include <filesystem>
#include <string>

namespace vq::migration {

struct LayoutMigrationSummary {
  std::uint64_t sessions = 0;
  std::uint64_t memories = 0;
  std::uint64_t extensions = 0;
  bool migrated = false;
};

struct LayoutMigrationOptions {
  // While the legacy data root still exists, the data-root copy checks its completion marker
  // and the primary database at every start: they stay at the top of the data directory.
  bool keep_data_root_records = false;
};

// Throws vq::Error with the message of the step that failed (the caller prefixes
// "layout migration failed: ").
LayoutMigrationSummary run_layout_migration(const std::filesystem::path& data_dir, LayoutMigrationOptions options = {});

// True when the directory is in the current layout.
bool layout_is_current(const std::filesystem::path& data_dir, LayoutMigrationOptions options = {});

}  // namespace vq::migration
