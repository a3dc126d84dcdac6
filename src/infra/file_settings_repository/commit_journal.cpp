#include "common/fs/read_file.hpp"
#include "infra/file_settings_repository/commit_journal.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/json/strict.hpp"
#include "common/log/log.hpp"
#include "common/util/base64.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "infra/file_settings_repository/settings_files.hpp"
#include "infra/file_settings_repository/settings_paths.hpp"

// ---------------------------------------------------------------- JSON form

template <>
struct vq::json::Record<vq::JournalFile> {
  static constexpr std::string_view name = "JournalFile";
  static constexpr auto fields = std::tuple{json::req("relativePath", &JournalFile::relative_path),
                                            json::req("existed", &JournalFile::existed),
                                            json::opt("previous", &JournalFile::previous)};
};

template <>
struct vq::json::Enum<vq::JournalState> {
  static constexpr std::array<std::pair<JournalState, std::string_view>, 2> variants{{
      {JournalState::pending, "pending"},
      {JournalState::committed, "committed"},
  }};
};

template <>
struct vq::json::Record<vq::CommitJournal> {
  static constexpr std::string_view name = "CommitJournal";
  static constexpr auto fields = std::tuple{json::req("schemaVersion", &CommitJournal::schema_version),
                                            json::req("state", &CommitJournal::state),
                                            json::req("createdAtUnixMs", &CommitJournal::created_at_unix_ms),
                                            json::req("files", &CommitJournal::files)};
};

namespace vq {

namespace fs = std::filesystem;

std::string serialize_commit_journal(const CommitJournal& journal) { return json::to_text(journal, 2); }

CommitJournal parse_commit_journal(std::string_view text) {
  try {
    return json::from_text<CommitJournal>(text);
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
}

// ---------------------------------------------------------------- sticky failure

std::optional<std::string> StickyFailure::get() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void StickyFailure::record(std::string text) {
  log::error(kSettingsLogTarget, text);
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

// ---------------------------------------------------------------- transactions

namespace {

// The journal holds, in Base64, what each settings file of one change held before it (each
// read up to kConfigReadBound): a few of them at most.
constexpr std::size_t kJournalReadBound = std::size_t{256} << 20;

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The path relative to `data_dir` with components joined by "/"; throws when it is not a
// plain descendant.
std::string relative_inside(const fs::path& data_dir, const fs::path& path) {
  auto d = data_dir.begin();
  auto p = path.begin();
  for (; d != data_dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // trailing separator of the data directory
    if (p == path.end() || *d != *p)
      throw Error("commit journal path " + path.string() + " is outside the data directory");
  }
  std::string rel;
  for (; p != path.end(); ++p) {
    const std::string name = p->string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      throw Error("commit journal path " + path.string() + " must be normalized inside the data directory");
    if (!rel.empty()) rel += '/';
    rel += name;
  }
  if (rel.empty()) throw Error("commit journal path must not be the data directory itself");
  return rel;
}

void write_journal(const fs::path& data_dir, const CommitJournal& journal, const char* code_on_encode_failure) {
  std::string text;
  try {
    text = serialize_commit_journal(journal);
  } catch (const std::exception& e) {
    throw Error(std::string(code_on_encode_failure) + e.what());
  }
  atomic_write_file(settings_paths::commit_journal_path(data_dir), text, AtomicWriteOptions::settings());
}

// Checks a relative path read from a journal and joins it onto the data directory.
fs::path journal_target(const fs::path& data_dir, const std::string& rel) {
  if (vq::trim(rel).empty() || rel.find('\\') != std::string::npos || rel.front() == '/')
    throw Error("commit journal contains an invalid relative path '" + rel + "'");
  fs::path joined = data_dir;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string::npos)
      throw Error("commit journal path '" + rel + "' must be a normalized relative path");
    joined /= seg;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Defence in depth: the segments above cannot climb out, but the check is cheap.
  auto d = data_dir.begin();
  auto p = joined.begin();
  for (; d != data_dir.end(); ++d, ++p)
    if (!d->empty() && (p == joined.end() || *d != *p))
      throw Error("commit journal path '" + rel + "' escapes the data directory");
  return joined;
}

}  // namespace

CommitJournal begin_settings_transaction(const fs::path& data_dir, const std::vector<fs::path>& files) {
  CommitJournal journal;
  journal.state = JournalState::pending;
  for (const auto& path : files) {
    JournalFile entry;
    entry.relative_path = relative_inside(data_dir, path);
    std::error_code ec;
    auto bytes = vq::read_file(path, ec, kConfigReadBound, Links::follow);
    if (bytes) {
      entry.existed = true;
      entry.previous = base64_encode(*bytes);
    } else if (ec == std::errc::no_such_file_or_directory) {
      entry.existed = false;
    } else {
      throw Error("failed to snapshot " + path.string() + ": " + os_error_text(ec));
    }
    journal.files.push_back(std::move(entry));
  }
  journal.created_at_unix_ms = now_unix_ms();
  write_journal(data_dir, journal, "COMMIT_JOURNAL_SERIALIZE_FAILED: ");
  return journal;
}

void commit_settings_transaction(const fs::path& data_dir, CommitJournal& journal, StickyFailure& sticky) {
  journal.state = JournalState::committed;
  try {
    write_journal(data_dir, journal, "");
  } catch (const Error& e) {
    const std::string failure = std::string("SETTINGS_JOURNAL_COMMIT_FAILED: ") + e.what();
    try {
      remove_commit_journal(data_dir);
    } catch (const Error&) {
      // A pending journal stays behind: the next start will roll this change back.
      sticky.record(failure);
    }
    throw Error(failure);
  }
  // The change is final either way; a journal left behind says committed and is deleted at the
  // next start, but the caller still learns that the removal failed.
  remove_commit_journal(data_dir);
}

void rollback_settings_transaction(const fs::path& data_dir, const std::vector<JournalFile>& files) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const JournalFile& f = *it;
    fs::path target = journal_target(data_dir, f.relative_path);
    if (f.existed) {
      if (!f.previous) throw Error("commit journal is missing the previous contents of " + f.relative_path);
      auto bytes = base64_decode(*f.previous);
      if (!bytes)
        throw Error("commit journal previous contents of " + f.relative_path + " are invalid: not valid Base64");
      atomic_write_file(target, *bytes, AtomicWriteOptions::settings());
    } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      std::error_code ec(errno, std::generic_category());
      throw Error("failed to remove " + target.string() + " during rollback: " + os_error_text(ec));
    } else {
      sync_directory(target.parent_path());
    }
  }
}

void remove_commit_journal(const fs::path& data_dir) {
  fs::path path = settings_paths::commit_journal_path(data_dir);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    std::error_code ec(errno, std::generic_category());
    throw Error("COMMIT_JOURNAL_REMOVE_FAILED: " + os_error_text(ec));
  }
  sync_directory(path.parent_path());
}

std::optional<std::string> recover_commit_journal(const fs::path& data_dir) {
  const fs::path path = settings_paths::commit_journal_path(data_dir);
  try {
    std::error_code ec;
    auto bytes = vq::read_file(path, ec, kJournalReadBound, Links::follow);
    if (!bytes) {
      if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
      throw Error("failed to read commit journal: " + os_error_text(ec));
    }
    CommitJournal journal;
    try {
      journal = parse_commit_journal(*bytes);
    } catch (const std::exception& e) {
      throw Error(std::string("commit journal is not valid JSON: ") + e.what());
    }
    if (journal.schema_version != 1)
      throw Error("unsupported commit journal schema version " + std::to_string(journal.schema_version));
    if (journal.state == JournalState::pending) {
      rollback_settings_transaction(data_dir, journal.files);
      remove_commit_journal(data_dir);
      log::warn(kSettingsLogTarget, "rolled back an uncommitted provider settings transaction",
                {{"journal", path.string()}});
    } else {
      remove_commit_journal(data_dir);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return "SETTINGS_RECOVERY_FAILED: commit journal " + path.string() + " could not be rolled back: " + e.what();
  }
}

}  // namespace vq
