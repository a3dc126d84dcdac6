#pragma once
// The settings commit journal D/core/.tx-journal.json. Before a change that touches several
// settings files, the previous contents of every file it may write are recorded (pending);
// after the change the journal is marked committed and removed. A journal found pending at
// start-up is rolled back, so a crash leaves either all old or all new files.
//
// Every function throws vq::Error with the failure text on failure.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Log target of the settings repository's events.
inline constexpr std::string_view kSettingsLogTarget = "velquined_infra::file_settings_repository";

enum class JournalState { pending, committed };

struct JournalFile {
  std::string relative_path;            // relative to D, components joined with "/"
  bool existed = false;                 // whether the file existed when the journal was written
  std::optional<std::string> previous;  // its whole previous contents, standard Base64
};

struct CommitJournal {
  std::uint32_t schema_version = 1;
  JournalState state = JournalState::pending;
  std::uint64_t created_at_unix_ms = 0;
  std::vector<JournalFile> files;
};

// Pretty-printed JSON (two-space indentation) with the keys in declaration order.
std::string serialize_commit_journal(const CommitJournal& journal);
// Reads a journal; throws vq::Error with the reading error (missing or duplicate field,
// unknown state, wrong type, malformed JSON). The schema version is not checked here.
CommitJournal parse_commit_journal(std::string_view text);

// The failure that makes the settings repository refuse all further work until the process
// restarts. Set by a failed recovery or a failed rollback; never cleared.
class StickyFailure {
 public:
  std::optional<std::string> get() const;
  // Logs the text as an error event and stores it (replacing an earlier one).
  void record(std::string text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
};

// Snapshots `files` (absolute paths inside `data_dir`) and writes the journal as pending.
// Nothing is written when a path is refused or a file cannot be read.
CommitJournal begin_settings_transaction(const std::filesystem::path& data_dir,
                                         const std::vector<std::filesystem::path>& files);

// Marks the journal committed and removes it; the change itself stays in place whatever fails.
// A failed mark throws "SETTINGS_JOURNAL_COMMIT_FAILED: ..." after trying to remove the journal;
// when that removal fails too, a pending journal stays on disk (the next start rolls the change
// back) and the failure is also recorded in `sticky`. A failed removal after a good mark throws
// "COMMIT_JOURNAL_REMOVE_FAILED: ..." (the committed journal is deleted at the next start).
void commit_settings_transaction(const std::filesystem::path& data_dir, CommitJournal& journal,
                                 StickyFailure& sticky);

// Puts the recorded contents back, last file first; stops at the first failure.
void rollback_settings_transaction(const std::filesystem::path& data_dir, const std::vector<JournalFile>& files);

// Deletes the journal; a missing journal is fine.
void remove_commit_journal(const std::filesystem::path& data_dir);

// Start-up recovery: removes a committed journal, rolls back and removes a pending one
// (logging "rolled back an uncommitted provider settings transaction"). Returns the sticky
// failure text "SETTINGS_RECOVERY_FAILED: commit journal <path> could not be rolled back:
// <failure>" when that fails (the journal then stays where it is), nothing otherwise.
std::optional<std::string> recover_commit_journal(const std::filesystem::path& data_dir);

}  // namespace vq
