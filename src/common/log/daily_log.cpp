#include "common/log/daily_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "common/log/log.hpp"
#include "common/log/sink.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"

namespace vq::log {
namespace {

void report_to_stderr(std::string_view line) {
  std::cerr << line;
  std::cerr.flush();
}

// "%*": the level in upper case, right-aligned to five columns (" INFO", "ERROR").
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return f;
}

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyFileSink(std::filesystem::path dir, Clock clock, Reporter report)
      : writer_(std::move(dir), std::move(clock), std::move(report)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);  // colour ranges are ignored by a plain sink
    writer_.write(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  DailyLogWriter writer_;
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The installed logger. Replaced loggers stay alive so a concurrent writer never sees a freed one.
struct Outputs {
  std::mutex mu;
  std::vector<std::shared_ptr<spdlog::logger>> all;
  std::atomic<spdlog::logger*> current{nullptr};
};
Outputs& outputs() {
  static Outputs* o = new Outputs();  // never destroyed: logging may run during exit
  return *o;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

DailyLogWriter::DailyLogWriter(std::filesystem::path log_dir, Clock clock, Reporter report)
    : dir_(std::move(log_dir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      report_(report ? std::move(report) : Reporter(report_to_stderr)) {}

DailyLogWriter::~DailyLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DailyLogWriter::file_name_for(std::chrono::system_clock::time_point tp) {
  return "daemon-" + local_date(tp) + ".log";
}

void DailyLogWriter::write(std::string_view text) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  const std::int64_t today = local_day_number(now);
  if (fd_ < 0 || !has_day_ || day_ != today) {
    const std::filesystem::path path = dir_ / file_name_for(now);
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec && !warned_) {
      report_("[velquined] failed to create log dir " + dir_.string() + ": " + os_error_text(ec) + "\n");
      warned_ = true;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      const std::error_code open_ec(errno, std::system_category());
      if (!warned_) {
        report_("[velquined] failed to open " + path.string() + ": " + os_error_text(open_ec) + "\n");
        warned_ = true;
      }
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    } else {
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      warned_ = false;
    }
    day_ = today;
    has_day_ = true;
  }
  if (fd_ < 0) return;
  // O_APPEND keeps each event whole even when another process appends to the same file.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are not reported
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace detail {
void write_to_outputs(Level level, const std::string& payload) {
  if (spdlog::logger* lg = outputs().current.load(std::memory_order_acquire))
    lg->log(to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
}
}  // namespace detail

LoggingSetup logging_setup_from_env(const std::filesystem::path& data_dir) {
  LoggingSetup s;
  s.data_dir = data_dir;
  s.filter_value = env(kFilterEnvVar);
  const auto no_color = env("NO_COLOR");
  s.no_color = no_color && !no_color->empty();
  return s;
}

void install_logging(const LoggingSetup& setup) {
  const std::filesystem::path log_dir = setup.data_dir / "logs";
  const Reporter report = setup.report ? setup.report : Reporter(report_to_stderr);
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) report("[velquined] failed to create log dir " + log_dir.string() + ": " + os_error_text(ec) + "\n");

  Filter filter = Filter::from_env_value(setup.filter_value ? setup.filter_value->c_str() : nullptr);

  using ConsoleSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
  auto console = std::make_shared<ConsoleSink>(setup.console ? setup.console : stdout,
                                               setup.no_color ? spdlog::color_mode::never
                                                              : spdlog::color_mode::automatic);
  console->set_formatter(make_formatter());
  auto file = std::make_shared<DailyFileSink>(log_dir, setup.clock, report);
  file->set_formatter(make_formatter());

  auto logger = std::make_shared<spdlog::logger>("velquined", spdlog::sinks_init_list{console, file});
  logger->set_level(spdlog::level::trace);  // filtering happens before an event gets here
  logger->flush_on(spdlog::level::trace);
  {
    auto& o = outputs();
    std::lock_guard lock(o.mu);
    o.all.push_back(logger);
    o.current.store(logger.get(), std::memory_order_release);
  }
  set_filter(std::move(filter));
}

void init_logging(const std::filesystem::path& data_dir) { install_logging(logging_setup_from_env(data_dir)); }

}  // namespace vq::log
