// The data-root copy: a legacy root under HOME is copied, verified, adjusted, stamped and
// published as the current data directory; the legacy root is never changed.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/util/digest.hpp"
#include "common/util/ids.hpp"
#include "common/util/unicode.hpp"
#include "domain/migration/report.hpp"
#include "infra/migration/copy_migrations.hpp"
#include "infra/migration/tree_copy.hpp"
#include "infra/sqlite/sqlite.hpp"

namespace vq::migration {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> legacy_name_for(const Path& target, const Path& home) {
  if (target == home / ".velquine") return ".dremvorn";
  if (target == home / ".velquine-sit") return ".dremvorn-sit";
  return std::nullopt;
}

bool exists_following(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_lstat(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::uint64_t manifest_bytes(const Manifest& m) {
  std::uint64_t total = 0;
  for (const auto& [_, e] : m) total += e.bytes;
  return total;
}

// Checks the copied primary database and returns the digest of its message content (none when
// there is no messages table).
std::optional<std::string> verify_database(const Path& db) {
  sqlite::Connection conn;
  try {
    conn = sqlite::Connection::open(db.string(), sqlite::OpenFlags{.read_only = true});
  } catch (const std::exception&) {
    fail("copied database cannot be opened");
  }
  std::string check;
  try {
    auto stmt = conn.prepare("PRAGMA quick_check");
    if (!stmt.step()) fail("database integrity inspection failed");
    check = stmt.get<std::string>(0);
  } catch (const Error& e) {
    if (std::string_view(e.what()).starts_with(kDataMigrationPrefix)) throw;
    fail("database integrity inspection failed");
  }
  if (check != "ok") fail("copied database integrity check failed");
  bool has_messages = false;
  try {
    has_messages = conn.query_value<std::int64_t>(
                       "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='messages')") != 0;
  } catch (const std::exception&) {
    fail("database schema inspection failed");
  }
  if (!has_messages) return std::nullopt;
  sqlite::Statement stmt;
  try {
    stmt = conn.prepare("SELECT id,session_id,role,content FROM messages ORDER BY id");
  } catch (const std::exception&) {
    fail("message schema inspection failed");
  }
  Sha256 hash;  // every column length-prefixed, so no two row lists feed the same bytes
  for (;;) {
    const int rc = sqlite3_step(stmt.handle());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail("message content verification failed");
    for (int col = 0; col < 4; ++col) {
      if (sqlite3_column_type(stmt.handle(), col) != SQLITE_TEXT) fail("message content is not text");
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), col));
      const auto len = static_cast<std::uint64_t>(sqlite3_column_bytes(stmt.handle(), col));
      char prefix[8];
      for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((len >> (8 * i)) & 0xff);
      hash.update(std::string_view(prefix, 8));
      hash.update(std::string_view(text ? text : "", len));
    }
  }
  return hash.hex();
}

// Gives `to` the permission bits of `from` (followed).
void copy_mode(const Path& from, const Path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail_fs(errno);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) fail_fs(errno);
}

// The part of the flow that runs under the lock; `staging` is chosen by the caller so the
// clean-up knows it.
DataRootOutcome copy_and_publish(const Path& L, const Path& L_lexical, const Path& T, const Path& staging,
                                 MigrationLock& lock) {
  const std::string source_identity = physical_dir_identity(L);
  lock.write(std::to_string(::getpid()) + "\n");

  check_active_writers(L);
  const Manifest m1 = snapshot_tree(L);

  if (::mkdir(staging.c_str(), 0777) != 0) fail_fs(errno);
  if (::chmod(staging.c_str(), 0700) != 0) fail_fs(errno);
  copy_tree_verbatim(L, staging);
  if (!manifests_equal(snapshot_tree(staging), m1)) fail("copied bytes or permissions do not match the source snapshot");
  check_active_writers(L);
  if (!manifests_equal(snapshot_tree(L), m1)) fail("source changed while copying; no target was published");

  std::vector<std::string> changed = rewrite_controlled_configs(staging, L, T);
  rewrite_absolute_symlinks(staging, L, T);
  if (L_lexical != L) {
    auto more = rewrite_controlled_configs(staging, L_lexical, T);
    changed.insert(changed.end(), more.begin(), more.end());
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    rewrite_absolute_symlinks(staging, L_lexical, T);
  }

  rename_profile_partition(staging, "electron-profile/Partitions/vorn-desktop",
                          "electron-profile/Partitions/velquine-desktop", "both old and new profile partitions exist");

  bool database_renamed = false;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string old_name = std::string("dremvorn.db") + suffix;
    const std::string new_name = std::string("velquine.db") + suffix;
    check_controlled_path(staging, old_name);
    check_controlled_path(staging, new_name);
    if (!exists_lstat(staging / old_name)) continue;
    if (exists_lstat(staging / new_name)) fail("old and new database names conflict");
    if (::rename((staging / old_name).c_str(), (staging / new_name).c_str()) != 0) fail_fs(errno);
    if (*suffix == '\0') database_renamed = true;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) check_controlled_path(staging, std::string("velquine.db") + suffix);

  std::optional<std::string> content_digest;
  if (exists_following(staging / "velquine.db")) content_digest = verify_database(staging / "velquine.db");

  Report report;
  report.source_root = L.string();
  report.target_root = T.string();
  report.source_identity = source_identity;
  report.target_identity = physical_dir_identity(staging);
  report.source_manifest_sha256 = manifest_sha256(m1);
  report.copied_entries = m1.size();
  report.copied_bytes = manifest_bytes(m1);
  report.changed_json_files = std::move(changed);
  report.database_renamed = database_renamed;
  report.session_content_sha256 = std::move(content_digest);
  write_marker(staging, kDataMigrationMarker, report, "completion serialization failed");

  copy_mode(L, staging);
  check_active_writers(L);
  if (!manifests_equal(snapshot_tree(L), m1)) fail("source changed before atomic publish");
  if (physical_dir_identity(L) != source_identity) fail("source root identity changed before publish");
  if (exists_lstat(T)) fail("target appeared during migration; refusing overwrite");
  publish_no_replace(staging, T);
  sync_dir(T.parent_path());
  return DataRootOutcome{T, L, T / kDataMigrationMarker, true};
}

void validate_marker(const Path& L, const Path& T) {
  check_controlled_path(T, kDataMigrationMarker);
  Report report;
  try {
    report = read_migration_report(read_physical_file(T / kDataMigrationMarker));
  } catch (const std::exception&) {
    fail("both data roots exist without a valid completion marker; neither was changed");
  }
  if (report.schema_version != 1 || !report.complete || report.source_root != L.string() ||
      report.target_root != T.string() || report.source_identity != physical_dir_identity(L) ||
      report.target_identity != physical_dir_identity(T))
    fail("migration completion marker is not bound to this source and target");
  if (report.database_renamed) {
    check_controlled_path(T, "velquine.db");
    if (!exists_following(T / "velquine.db") || path_present(T / "dremvorn.db"))
      fail("completed migration has inconsistent primary database names");
  }
  check_active_writers(L);
  if (manifest_sha256(snapshot_tree(L)) != report.source_manifest_sha256)
    fail("completion marker source manifest no longer matches");
}

}  // namespace

DataRootOutcome migrate_legacy_data_root(const Path& target_in) {
  const Path target = absolute_lexical_path(target_in);
  DataRootOutcome none{target, std::nullopt, std::nullopt, false};
  const char* home_env = std::getenv("HOME");
  if (!home_env) fail("HOME is required for data-root identity");
  const Path home = absolute_lexical_path(home_env);

  const auto legacy_name = legacy_name_for(target, home);
  if (!legacy_name) {
    if (exists_following(target / "dremvorn.db") && !exists_following(target / "velquine.db"))
      fail("custom root contains a legacy database; explicit offline migration is required, refusing an empty replacement");
    return none;
  }
  if (!path_present(home)) return none;
  std::error_code ec;
  const Path canonical_home = fs::canonical(home, ec);
  if (ec) fail_fs(ec.value());
  physical_dir_identity(canonical_home);
  if (target.filename().empty()) fail("target basename missing");
  const Path L = canonical_home / *legacy_name;
  const Path T = canonical_home / target.filename();
  const Path L_lexical = home / *legacy_name;

  if (path_present(T)) {
    struct stat st {};
    if (::lstat(T.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("target root must be a physical directory");
    if (!path_present(L)) return none;
    validate_marker(L, T);
    return DataRootOutcome{target, L, T / kDataMigrationMarker, false};
  }
  if (!path_present(L)) return none;
  if (!T.has_parent_path()) fail("target requires a parent directory");

  MigrationLock lock(T.parent_path() / ("." + utf8_lossy(T.filename().string()) + "-migration.lock"),
                     "migration lock exists or cannot be acquired; no data was changed");
  const Path staging = T.parent_path() / (std::string(kDataStagingPrefix) + uuid_v4());
  std::optional<DataRootOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = copy_and_publish(L, L_lexical, T, staging, lock);
  } catch (...) {
    failure = std::current_exception();
  }
  std::error_code rm;
  if (path_present(staging)) fs::remove_all(staging, rm);
  const int unlock_error = lock.release();
  if (rm) fail_fs(rm.value());
  if (failure) std::rethrow_exception(failure);
  if (unlock_error != 0) fail_fs(unlock_error);
  outcome->target_root = target;
  return *outcome;
}

}  // namespace vq::migration
