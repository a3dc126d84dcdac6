#pragma once
// The two copy migrations run by the data-directory preparation before the data directory
// exists: the verified copy of a legacy data root into the current one, and the copy of a legacy
// desktop browser profile on request. Both leave the source untouched, copy into a staging folder
// beside the target, verify the copy against a hashed snapshot, stamp it with a completion
// marker and publish it with a rename that never replaces an existing target, so a crash at any
// point leaves either no target or a complete one.
#include <filesystem>
#include <optional>

namespace vq::migration {

inline constexpr const char* kDataMigrationMarker = ".velquine-data-migration-v1.json";
inline constexpr const char* kProfileMigrationMarker = ".velquine-profile-migration-v1.json";
inline constexpr const char* kDataStagingPrefix = ".velquine-migration-staging-";
inline constexpr const char* kProfileStagingPrefix = ".velquine-profile-staging-";

struct DataRootOutcome {
  std::filesystem::path target_root;
  std::optional<std::filesystem::path> legacy_root;  // set: a legacy root exists for this target
  std::optional<std::filesystem::path> marker_path;
  bool migrated_now = false;
};

// Throws vq::Error "VELQUINE_DATA_MIGRATION: <message>".
DataRootOutcome migrate_legacy_data_root(const std::filesystem::path& target);

// Copies the profile folder `from` to `to` once; nothing when they are equal or `from` is
// missing; a completed earlier copy is validated. Throws vq::Error as above.
void migrate_legacy_profile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vq::migration
