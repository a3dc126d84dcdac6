#pragma once
// The daemon's log outputs: standard output (coloured unless NO_COLOR) and one plain-text file
// per local calendar day, "logs/daemon-YYYY-MM-DD.log" under the data directory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vq::log {

// The log-filter variable: spdlog's conventional name, same directive syntax ("info,target=debug").
inline constexpr const char* kFilterEnvVar = "SPDLOG_LEVEL";

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Receives one complete diagnostic line (ending in "\n") about the log outputs themselves.
using Reporter = std::function<void(std::string_view line)>;

// Events wait in a bounded queue and one writer thread formats them and writes them in batches
// (one append per output per batch), so a request never waits for a terminal or a disk. When
// the queue is full an event is dropped and counted; the writer then logs how many it lost.
inline constexpr std::size_t kLogQueueCapacity = 16384;

// Appends whole events to the file of the current local day, switching files when the date
// changes. Failures to create the folder or open the file are reported once until an open
// succeeds again; meanwhile events are dropped from the file and the open is retried per event.
class DailyLogWriter {
 public:
  // `clock` defaults to the system clock, `report` to standard error.
  explicit DailyLogWriter(std::filesystem::path log_dir, Clock clock = {}, Reporter report = {});
  ~DailyLogWriter();
  DailyLogWriter(const DailyLogWriter&) = delete;
  DailyLogWriter& operator=(const DailyLogWriter&) = delete;

  // Writes `text` (whole events, newlines included) with a single append to the file of the
  // local day of `when` (of the writer's clock for write()).
  void write(std::string_view text);
  void write_at(std::chrono::system_clock::time_point when, std::string_view text);

  // "daemon-YYYY-MM-DD.log" for the local date of `tp`.
  static std::string file_name_for(std::chrono::system_clock::time_point tp);

 private:
  std::filesystem::path dir_;
  Clock clock_;
  Reporter report_;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t day_ = 0;
  bool has_day_ = false;
  bool warned_ = false;
};

struct LoggingSetup {
  std::filesystem::path data_dir;
  std::optional<std::string> filter_value;  // the filter variable's raw value; nullopt when unset
  bool no_color = false;                     // NO_COLOR set to a non-empty value
  std::FILE* console = nullptr;              // standard output when null
  Clock clock;                               // date of the daily file; system clock when empty
  Reporter report;                           // "[velquined] ..." lines; standard error when empty
  std::size_t queue_capacity = kLogQueueCapacity;
};

// Waits until every event logged before the call has been written to the outputs (events go
// out asynchronously). Call before writing to standard output directly, and before exiting.
void flush();

// Events dropped because the queue was full, since the process started.
std::uint64_t dropped_log_events() noexcept;

// Reads the filter variable and NO_COLOR for `data_dir`.
LoggingSetup logging_setup_from_env(const std::filesystem::path& data_dir);
// Creates data_dir/logs (a failure is reported and the file output retries on its own), then
// installs the filter and both outputs process-wide, replacing any earlier installation.
void install_logging(const LoggingSetup& setup);
// The start-up entry: install_logging(logging_setup_from_env(data_dir)). Never fails.
void init_logging(const std::filesystem::path& data_dir);

}  // namespace vq::log
