#pragma once
// Atomic replacement of a file: the new contents go to a temporary file beside the target,
// are flushed to stable storage and then renamed over the target, and the folder is synced
// so the rename itself survives a power cut. Readers see either the old or the new file,
// never a mixture; a failure leaves the target untouched and removes the temporary file.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/error.hpp"

namespace vq {

// A failed atomic write: the plain failure text, and the system error behind it (empty for
// "<target> has no parent directory"), for callers that show the system's message alone.
class AtomicWriteError : public Error {
 public:
  AtomicWriteError(std::string text, std::error_code os_error) : Error(std::move(text)), os_error_(os_error) {}
  const std::error_code& os_error() const noexcept { return os_error_; }

 private:
  std::error_code os_error_;
};

// How the temporary file beside the target is named.
enum class TempNaming {
  // "." + file name + ".txn." + pid + "." + nanoseconds since the epoch: unique per write,
  // hidden, used for settings files.
  hidden_txn,
  // The target's stem, 16 random hex digits and ".json.tmp" ("models.json" ->
  // "models.3f0c9a1d2b4e5f60.json.tmp"): unique per write, used by the plain JSON stores. One
  // left by a crash is swept at the next start where the daemon sweeps (the data directory,
  // `core`, `attachments`); the fixed "models.json.tmp" of earlier versions is removed by the
  // next write of its target.
  json_tmp,
  // "." + file name + "." + a new UUID + ".tmp": unique per write, hidden, used for the knowledge
  // mirror files.
  hidden_uuid,
};

// The words of the failure texts.
enum class WriteFailureTexts {
  // "failed to create ", "failed to write ", "failed to chmod ", "failed to replace " + path.
  plain,
  // "failed to create temp file ", "failed to write temp file ", "failed to sync temp file " +
  // the temporary path, and "failed to rename <temporary> to <target>".
  temp_file,
};

struct AtomicWriteOptions {
  TempNaming naming = TempNaming::hidden_txn;
  // Exact mode of the written file (applied regardless of the umask); nullopt creates the
  // file with 0666 minus the umask, like an ordinary write.
  std::optional<unsigned> file_mode = 0600;
  // Mode the target's folder is set to on every write (a failure to set it is ignored).
  std::optional<unsigned> dir_mode = 0700;
  // Whether failure texts name the temporary file (settings form) or the target (store form).
  bool name_temp_in_errors = true;
  WriteFailureTexts texts = WriteFailureTexts::plain;

  // Settings files: hidden unique temporary, file 0600, folder 0700.
  static AtomicWriteOptions settings() { return {}; }
  // Plain JSON stores: "json.tmp" temporary, default file mode, folder mode left alone.
  static AtomicWriteOptions storage() {
    return {TempNaming::json_tmp, std::nullopt, std::nullopt, false};
  }
  // Documents mirrored for people to read: hidden UUID temporary, default file mode, folder mode
  // left alone, the temporary's texts.
  static AtomicWriteOptions mirror() {
    return {TempNaming::hidden_uuid, std::nullopt, std::nullopt, true, WriteFailureTexts::temp_file};
  }
};

// Writes `bytes` to `target` atomically, creating missing parent folders. Throws
// AtomicWriteError with a plain failure text ("failed to create ", "failed to write ", "failed to chmod ",
// "failed to replace " followed by the path, ": " and the system error, or the temporary's texts
// of `WriteFailureTexts::temp_file`; or "<target> has no parent directory").
void atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options = AtomicWriteOptions::settings());

// The temporary path a write of `target` would use now (exposed for the stores that clean
// up or recognise their own temporaries).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, TempNaming naming);

// Flushes a folder's entries (renames, creations, removals) to stable storage. Best effort:
// returns false when the folder cannot be opened or synced.
bool sync_directory(const std::filesystem::path& dir) noexcept;

}  // namespace vq
