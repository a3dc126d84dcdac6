// The legacy browser-profile copy, on request: the same verified copy and no-replace publish as
// the data-root copy, with its own marker, lock and staging names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "common/util/unicode.hpp"
#include "domain/migration/report.hpp"
#include "infra/migration/copy_migrations.hpp"
#include "infra/migration/tree_copy.hpp"

namespace vq::migration {

namespace fs = std::filesystem;

namespace {

void ensure_no_symlink_ancestor(const Path& path) {
  Path walk;
  for (const auto& part : path) {
    walk /= part;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      fail("root ancestry inspection failed (" + error_kind_name(errno) + ")");
    }
    if (S_ISLNK(st.st_mode)) fail("migration root has a symlink ancestor");
  }
}

void copy_profile(const Path& F, const Path& T, const Path& staging) {
  // A published copy is done once its marker names this source and target: the old profile may be used
  // again afterwards, and that must not stop later starts that pass the same options.
  if (path_present(T)) {
    physical_dir_identity(T);  // a target that is no real folder is refused before its marker is read
    check_controlled_path(T, kProfileMigrationMarker);
    // A marker that cannot be read fails with the system's reason; one that is no report, as a conflict.
    const std::string marker = read_physical_file(T / kProfileMigrationMarker);
    Report r;
    try {
      r = read_migration_report(marker);
    } catch (const std::exception&) {
      fail("profile target conflicts without a completion marker");
    }
    if (r.schema_version != 1 || !r.complete || r.source_root != F.string() || r.target_root != T.string())
      fail("profile completion marker is not bound to the source and target");
    return;
  }

  const std::string source_identity = physical_dir_identity(F);
  check_active_writers(F);
  const Manifest m1 = snapshot_tree(F);
  const std::string h = manifest_sha256(m1);

  if (::mkdir(staging.c_str(), 0777) != 0) fail_fs(errno);
  if (::chmod(staging.c_str(), 0700) != 0) fail_fs(errno);
  copy_tree_verbatim(F, staging);
  if (!manifests_equal(snapshot_tree(staging), m1) || !manifests_equal(snapshot_tree(F), m1))
    fail("profile changed during copy");
  rewrite_absolute_symlinks(staging, F, T);

  rename_profile_partition(staging, "Partitions/vorn-desktop", "Partitions/velquine-desktop", "profile partitions conflict");

  Report report;
  report.source_root = F.string();
  report.target_root = T.string();
  report.source_identity = source_identity;
  report.target_identity = physical_dir_identity(staging);
  report.source_manifest_sha256 = h;
  report.copied_entries = m1.size();
  for (const auto& [_, e] : m1) report.copied_bytes += e.bytes;
  write_marker(staging, kProfileMigrationMarker, report, "profile report serialization failed");

  check_active_writers(F);
  if (physical_dir_identity(F) != source_identity || !manifests_equal(snapshot_tree(F), m1))
    fail("profile source changed before publish");
  struct stat st {};
  if (::stat(F.c_str(), &st) != 0) fail_fs(errno);
  if (::chmod(staging.c_str(), st.st_mode & 07777) != 0) fail_fs(errno);
  publish_no_replace(staging, T);
  sync_dir(T.parent_path());
}

}  // namespace

void migrate_legacy_profile(const Path& from, const Path& to) {
  const Path F = absolute_lexical_path(from);
  const Path T = absolute_lexical_path(to);
  if (F == T || !path_present(F)) return;
  if (path_within(F, T) || path_within(T, F)) fail("profile roots must not contain one another");
  ensure_no_symlink_ancestor(F);
  ensure_no_symlink_ancestor(T);
  if (!T.has_parent_path() || T.parent_path() == T) fail("profile target parent missing");
  std::error_code ec;
  fs::create_directories(T.parent_path(), ec);
  if (ec) fail_fs(ec.value());
  if (T.filename().empty()) fail("profile target basename missing");

  MigrationLock lock(T.parent_path() / ("." + utf8_lossy(T.filename().string()) + "-profile-migration.lock"),
                     "profile migration lock exists");
  const Path staging = T.parent_path() / (std::string(kProfileStagingPrefix) + uuid_v4());
  std::exception_ptr failure;
  try {
    copy_profile(F, T, staging);
  } catch (...) {
    failure = std::current_exception();
  }
  std::error_code rm;
  if (path_present(staging)) fs::remove_all(staging, rm);
  lock.release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vq::migration
