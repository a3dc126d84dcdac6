#include "common/log/daily_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <span>
#include <thread>
#include <vector>

#include "common/log/log.hpp"
#include "common/log/sink.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"

namespace vq::log {
namespace {

using std::chrono::system_clock;

void report_to_stderr(std::string_view line) {
  std::cerr << line;
  std::cerr.flush();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The level in upper case, right-aligned to five columns, and its colour.
std::string_view padded_level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    default: return "ERROR";
  }
}
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\033[37m";
    case Level::debug: return "\033[36m";
    case Level::info: return "\033[32m";
    case Level::warn: return "\033[33m\033[1m";
    default: return "\033[31m\033[1m";
  }
}
constexpr std::string_view kColourReset = "\033[m";

// One installation of the outputs. Installations are never freed: an event queued before a
// re-installation still names the one it was logged under.
struct Outputs {
  Outputs(std::FILE* c, bool colour, const std::filesystem::path& dir, Clock clock, Reporter report)
      : console(c),
        colour(colour),
        date_clock(clock ? std::move(clock) : Clock([] { return system_clock::now(); })),
        file(dir, date_clock, std::move(report)) {}
  std::FILE* console;
  bool colour;
  // Dates the daily file at the moment an event is written (not when it was logged): an event
  // written after local midnight goes into the new day's file.
  Clock date_clock;
  DailyLogWriter file;
};

struct Entry {
  Level level;
  system_clock::time_point time;
  Outputs* out;
  std::string payload;  // "target: message fields"
};

// "YYYY-MM-DDTHH:MM:SS.ffffffZ " in UTC; the part up to the second is reused within a second.
class StampFormatter {
 public:
  void append(std::string& out, system_clock::time_point tp) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
    std::int64_t sec = us / 1'000'000;
    std::int64_t frac = us % 1'000'000;
    if (frac < 0) {
      frac += 1'000'000;
      --sec;
    }
    if (sec != sec_ || len_ == 0) {
      const std::time_t t = static_cast<std::time_t>(sec);
      std::tm tm{};
      gmtime_r(&t, &tm);
      len_ = std::snprintf(head_, sizeof head_, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      sec_ = sec;
    }
    out.append(head_, static_cast<std::size_t>(len_));
    char digits[6];
    for (int i = 5; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out.append(digits, 6);
    out += "Z ";
  }

 private:
  std::int64_t sec_ = 0;
  int len_ = 0;
  char head_[40] = {};
};

// The local day of a time, worked out once per second (localtime_r takes a process-wide lock).
class DayCache {
 public:
  std::int64_t day(system_clock::time_point tp) {
    const auto sec = std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
    if (!valid_ || sec != sec_) {
      day_ = local_day_number(tp);
      sec_ = sec;
      valid_ = true;
    }
    return day_;
  }

 private:
  bool valid_ = false;
  std::int64_t sec_ = 0;
  std::int64_t day_ = 0;
};

constexpr std::chrono::milliseconds kGather{20};

class LogPipeline {
 public:
  static LogPipeline& get() {
    static LogPipeline* p = new LogPipeline();  // never destroyed: logging may run during exit
    return *p;
  }

  void install(std::unique_ptr<Outputs> outputs, std::size_t capacity) {
    std::lock_guard lk(mu_);
    current_ = outputs.get();
    all_.push_back(std::move(outputs));
    capacity_ = std::max<std::size_t>(1, capacity);
    queue_.reserve(std::min<std::size_t>(capacity_, 1024));
    if (started_) return;
    started_ = true;
    // The writer waits for mu_ before it touches anything.
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
    ::pthread_setname_np(thread_.native_handle(), "velquined-log");
    std::atexit([] { LogPipeline::get().stop(); });
  }

  void push(Level level, std::string payload) {
    Entry e{level, system_clock::now(), nullptr, std::move(payload)};
    bool wake = false;
    {
      std::unique_lock lk(mu_);
      if (current_ == nullptr) return;
      e.out = current_;
      if (stopped_) {
        lk.unlock();
        std::lock_guard write_lock(write_mu_);
        write_batch(std::span(&e, 1), 0, nullptr);
        return;
      }
      if (queue_.size() >= capacity_) {
        ++dropped_pending_;
        dropped_total_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(e));
      ++queued_;
      // A writer gathering is woken early only for a queue half full.
      wake = writer_idle_ || queue_.size() == capacity_ / 2 + 1;
      writer_idle_ = false;
    }
    if (wake) wake_cv_.notify_one();
  }

  void flush() {
    std::unique_lock lk(mu_);
    if (!started_ || stopped_ || std::this_thread::get_id() == thread_id_) return;
    const std::uint64_t target = queued_;
    ++flushing_;
    wake_cv_.notify_one();  // a writer gathering writes at once
    done_cv_.wait(lk, [&] { return written_ >= target || stopped_; });
    --flushing_;
  }

  std::uint64_t dropped_total() const noexcept { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::vector<Entry> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty() && dropped_pending_ == 0 && !stopping_) {
        writer_idle_ = true;
        wake_cv_.wait(lk);
      }
      writer_idle_ = false;
      if (queue_.empty() && dropped_pending_ == 0) break;  // stopping with nothing left
      // The lines of a moment come in bursts (a turn logs a few as it starts): they are gathered
      // for a while and written at once, so the writer wakes once, not amid each burst.
      wake_cv_.wait_for(lk, kGather, [&] { return stopping_ || flushing_ > 0 || queue_.size() > capacity_ / 2; });
      batch.swap(queue_);  // the queue takes the emptied batch's storage back
      const std::uint64_t upto = queued_;
      const std::uint64_t dropped = std::exchange(dropped_pending_, 0);
      Outputs* current = current_;
      lk.unlock();
      {
        std::lock_guard write_lock(write_mu_);
        write_batch(std::span(batch.data(), batch.size()), dropped, current);
      }
      batch.clear();
      lk.lock();
      written_ = upto;
      done_cv_.notify_all();
    }
  }

  // Runs at exit: writes what is queued, then later events are written by their callers.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (!started_ || stopping_ || std::this_thread::get_id() == thread_id_) return;
      stopping_ = true;
    }
    wake_cv_.notify_one();
    thread_.join();
    std::vector<Entry> late;  // logged between the writer's last look and now
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      late.swap(queue_);
      done_cv_.notify_all();
    }
    std::lock_guard write_lock(write_mu_);
    write_batch(std::span(late.data(), late.size()), 0, nullptr);
  }

  // Formats a run of events and appends it to each output with one write; the file is split
  // where the local day changes.
  void write_batch(std::span<Entry> entries, std::uint64_t dropped, Outputs* current) {
    std::size_t i = 0;
    while (i < entries.size()) {
      Outputs* out = entries[i].out;
      std::size_t j = i;
      while (j < entries.size() && entries[j].out == out) ++j;
      write_run(out, entries.subspan(i, j - i));
      i = j;
    }
    if (dropped > 0 && current != nullptr) {
      Entry notice{Level::warn, system_clock::now(), current,
                   format_event("velquined_common::log", "log queue full; events dropped", {{"dropped", dropped}})};
      write_run(current, std::span(&notice, 1));
    }
  }

  void write_run(Outputs* out, std::span<Entry> entries) {
    console_buf_.clear();
    file_buf_.clear();
    system_clock::time_point file_time{};
    std::int64_t file_day = 0;
    for (Entry& e : entries) {
      const system_clock::time_point when = out->date_clock();
      const std::int64_t day = days_.day(when);
      if (!file_buf_.empty() && day != file_day) {
        out->file.write_at(file_time, file_buf_);
        file_buf_.clear();
      }
      file_time = when;
      file_day = day;

      const std::size_t line_start = file_buf_.size();
      stamps_.append(file_buf_, e.time);
      const std::size_t stamp_end = file_buf_.size();
      file_buf_ += padded_level_name(e.level);
      file_buf_ += ' ';
      file_buf_ += e.payload;
      file_buf_ += '\n';
      if (out->colour) {
        console_buf_.append(file_buf_, line_start, stamp_end - line_start);
        console_buf_ += level_colour(e.level);
        console_buf_ += padded_level_name(e.level);
        console_buf_ += kColourReset;
        console_buf_.append(file_buf_, stamp_end + 5, std::string::npos);
      }
    }
    const std::string& console = out->colour ? console_buf_ : file_buf_;
    if (!console.empty()) {
      std::fwrite(console.data(), 1, console.size(), out->console);
      std::fflush(out->console);
    }
    if (!file_buf_.empty()) out->file.write_at(file_time, file_buf_);
    // Keep the buffers' storage modest after a burst.
    if (file_buf_.capacity() > (4u << 20)) std::string().swap(file_buf_);
    if (console_buf_.capacity() > (4u << 20)) std::string().swap(console_buf_);
  }

  std::mutex mu_;
  std::condition_variable wake_cv_;
  std::condition_variable done_cv_;
  std::vector<Entry> queue_;
  std::size_t capacity_ = kLogQueueCapacity;
  std::uint64_t queued_ = 0;   // events accepted so far
  std::uint64_t written_ = 0;  // events written so far
  std::uint64_t dropped_pending_ = 0;
  std::atomic<std::uint64_t> dropped_total_{0};
  bool writer_idle_ = false;
  int flushing_ = 0;  // callers waiting in flush()
  bool started_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  Outputs* current_ = nullptr;
  std::vector<std::unique_ptr<Outputs>> all_;
  std::thread thread_;
  std::thread::id thread_id_;

  // The writer's own state (under write_mu_).
  std::mutex write_mu_;
  std::string console_buf_;
  std::string file_buf_;
  StampFormatter stamps_;
  DayCache days_;
};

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

void DailyLogWriter::write(std::string_view text) { write_at(clock_(), text); }

void DailyLogWriter::write_at(std::chrono::system_clock::time_point now, std::string_view text) {
  std::lock_guard lock(mu_);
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
  // O_APPEND keeps each append whole even when another process appends to the same file.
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
void write_to_outputs(Level level, std::string payload) { LogPipeline::get().push(level, std::move(payload)); }
}  // namespace detail

void flush() { LogPipeline::get().flush(); }

std::uint64_t dropped_log_events() noexcept { return LogPipeline::get().dropped_total(); }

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
  std::FILE* console = setup.console ? setup.console : stdout;
  // Colour whenever NO_COLOR does not forbid it, terminal or not: a parent that reads the
  // output through a pipe (the desktop's log view) shows the levels in colour.
  const bool colour = !setup.no_color;
  LogPipeline::get().install(std::make_unique<Outputs>(console, colour, log_dir, setup.clock, report),
                             setup.queue_capacity);
  set_filter(std::move(filter));
}

void init_logging(const std::filesystem::path& data_dir) { install_logging(logging_setup_from_env(data_dir)); }

}  // namespace vq::log
