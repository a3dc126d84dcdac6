#pragma once
// The files through which the daemon and a process supervisor (a copy of the daemon's own
// executable run with "--velquine-process-supervisor") know of one supervised command: the
// process receipt the daemon writes once it has confirmed the supervisor and its child, the
// identity the supervisor publishes for its child, and the exit receipt it writes at the end.
// They are read again after a daemon restart: they are the only memory of a running command.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::process {

inline constexpr std::string_view kProcessReceiptSchema = "velquine.process-receipt/v1";
inline constexpr std::string_view kProcessExitSchema = "velquine.process-exit/v1";
inline constexpr std::string_view kSupervisorProgram = "velquine-process-supervisor";
inline constexpr std::string_view kChildIdentityFile = "child-process.json";
inline constexpr std::string_view kNotStartedMarker = "process-not-started";

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint32_t process_group = 0;
  // Microseconds since boot at which the process started: with pid and group it tells a
  // process from a later one that got the same pid. (Boot-relative: the kernel's boot time in
  // wall-clock seconds drifts with clock corrections, which would make a live process look
  // like another one.)
  std::uint64_t start_time_ticks = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct ProcessReceipt {
  std::string schema{kProcessReceiptSchema};
  std::uint32_t pid = 0;
  std::uint32_t process_group = 0;
  std::uint64_t start_time_ticks = 0;
  std::uint32_t child_pid = 0;
  std::uint32_t child_process_group = 0;
  std::uint64_t child_start_time_ticks = 0;
  std::string program{kSupervisorProgram};
  std::string cwd;
  std::uint64_t started_at_unix_ms = 0;
  friend bool operator==(const ProcessReceipt&, const ProcessReceipt&) = default;
};

struct ProcessExitReceipt {
  std::string schema{kProcessExitSchema};
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  std::uint64_t finished_at_unix_ms = 0;
};

// Pretty JSON (two-space indentation), keys in the order of the fields.
std::string process_receipt_json(const ProcessReceipt& r);
std::string process_identity_json(const ProcessIdentity& id);
std::string exit_receipt_json(const ProcessExitReceipt& r);
// Parse the texts above; throw std::runtime_error with the reason.
ProcessReceipt parse_process_receipt(std::string_view text);
ProcessIdentity parse_process_identity(std::string_view text);
ProcessExitReceipt parse_exit_receipt(std::string_view text);

// Results of reading a receipt file: none when it does not exist; throws std::runtime_error
// "failed to read <path>: …", "failed to parse <path>: …" or "unexpected process receipt
// schema '<schema>'" / "unexpected process exit schema '<schema>'".
std::optional<ProcessReceipt> read_process_receipt(const std::filesystem::path& path);
std::optional<ProcessExitReceipt> read_exit_receipt(const std::filesystem::path& path);

// Stamps the finish time and publishes <path> atomically through "<stem>.json.partial" (full
// fsync, rename). Throws std::runtime_error with the texts of the failing step.
void write_exit_receipt(const std::filesystem::path& path, std::optional<std::int32_t> code,
                        std::optional<std::int32_t> signal, bool timed_out);

// Creates `path` with mode 0600 only if it does not exist and writes `bytes`. False when it
// already existed; throws std::runtime_error "failed to create|write <path>: …" otherwise.
bool create_exclusive_file(const std::filesystem::path& path, std::string_view bytes);

// The files of a process folder ("command.txt", "command.sh", "stdout.log", "stderr.log",
// "exit.json", "executor-receipt.json", "child-process.json") are kept at mode 0600; other
// names are left alone. Throws std::runtime_error "failed to restrict <path>: …".
void restrict_process_file(const std::filesystem::path& path);

// pid, process group and start time of a live process; none for a negative pid, a process
// that does not exist or one whose group is 1 or less.
std::optional<ProcessIdentity> lookup_process_identity(pid_t pid);

std::uint64_t unix_time_ms();

}  // namespace vq::process
