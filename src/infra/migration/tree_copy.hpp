#pragma once
// The primitives of the two copy migrations (a legacy data root, a legacy browser profile):
// lexical path folding, directory identities, the migration lock, the check that nothing still
// holds the source open, hashed snapshots of a tree, a verbatim copy, rewriting absolute paths
// that point into the old root, and publishing a finished copy by a rename that never replaces
// an existing target. None of them changes the tree it reads. Every failure is a vq::Error whose
// text is "VELQUINE_DATA_MIGRATION: " and a message.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vq::migration {

struct Report;
using Path = std::filesystem::path;

inline constexpr std::string_view kDataMigrationPrefix = "VELQUINE_DATA_MIGRATION: ";
// Throws vq::Error(kDataMigrationPrefix + message).
[[noreturn]] void fail(std::string_view message);
// "filesystem operation failed (<kind>)" for an errno value.
[[noreturn]] void fail_fs(int err);
// The name of an errno value's kind ("NotFound", "PermissionDenied", ...).
std::string error_kind_name(int err);

// Absolute (joined onto the working directory) and folded: "." dropped, ".." removes the
// previous component; nothing is resolved on disk.
Path absolute_lexical_path(const Path& p);
// True when the path (not followed) exists, false when it is not found; a path through a
// regular file fails "path inspection failed (NotADirectory)".
bool path_present(const Path& p);
// "<device>:<inode>" of a real directory (lstat); a symlink fails "source must be a physical
// directory".
std::string physical_dir_identity(const Path& p);
// True when `inner` equals `outer` or lies below it, by components.
bool path_within(const Path& inner, const Path& outer);

// The migration lock: a file created new beside the target, so a second migration of the same
// target refuses while one runs. A lock file left by a run that crashed refuses every later run
// the same way until someone removes it; it is never taken over or deleted here.
class MigrationLock {
 public:
  // Creates the file (mode 0600, failing when anything exists at the path, a symlink included);
  // throws `busy_message` (with the prefix) when it exists or cannot be created.
  MigrationLock(Path path, std::string_view busy_message);
  ~MigrationLock();
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;
  // Writes the text into the lock file (the holder's process id, for a human to read).
  void write(std::string_view text);
  // Closes and removes the file; returns 0, or the errno of a failed removal.
  int release();

 private:
  Path path_;
  int fd_ = -1;
};

// Fails unless nothing holds files under `root` open (lsof) and no live Chromium profile lock
// (SingletonLock) points into it.
void check_active_writers(const Path& root);

struct ManifestEntry {
  std::string kind;  // "directory", "file" or "link"
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint32_t mode = 0;
  bool operator==(const ManifestEntry&) const = default;
};
using Manifest = std::map<std::string, ManifestEntry>;  // relative path -> entry, byte order

Manifest snapshot_tree(const Path& root);
std::string manifest_sha256(const Manifest& manifest);
bool manifests_equal(const Manifest& a, const Manifest& b);
// SHA-256 of a file's content, read in 64 KiB blocks.
std::string file_sha256(const Path& file);

// Copies the tree under `source` into the existing folder `destination`: folders with their
// modes, files with their modes (each flushed to disk), symlinks with their target text.
void copy_tree_verbatim(const Path& source, const Path& destination);
// Symlinks below `root` whose absolute target lies under `old_root` are pointed into `new_root`.
void rewrite_absolute_symlinks(const Path& root, const Path& old_root, const Path& new_root);
// Rewrites the absolute paths under `old_root` kept in the fixed set of configuration files;
// returns the relative names of the files it changed.
std::vector<std::string> rewrite_controlled_configs(const Path& root, const Path& old_root, const Path& new_root);
// Fails when a component of base/relative exists as a symlink, or the relative path is not a
// list of plain names.
void check_controlled_path(const Path& base, const Path& relative);
// Renames staging onto target; fails instead of replacing an existing target.
void publish_no_replace(const Path& staging, const Path& target);
// A regular file's bytes, the last component not followed; throws the file-system failure.
std::string read_physical_file(const Path& p);
// Creates dir/name (mode 0600, failing when it exists), writes the text and flushes it to disk.
void write_new_file_synced(const Path& file, std::string_view text);
// Renames the old browser partition below `root` to the new name; fails with `conflict` when
// both exist.
void rename_profile_partition(const Path& root, const Path& old_partition, const Path& new_partition,
                              std::string_view conflict);
// Writes a completion marker into a staging folder; `serialize_failure` is the message when the
// report cannot be written as JSON.
void write_marker(const Path& dir, const char* name, const Report& report, std::string_view serialize_failure);
// Flushes a folder's entries to disk.
void sync_dir(const Path& dir);
}  // namespace vq::migration
