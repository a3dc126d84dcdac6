#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log/capture.hpp"
#include "common/log/daily_log.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"

namespace vq::log {
namespace {

namespace fs = std::filesystem;

TEST(LogFilter, DirectivesPickTheMostSpecificTarget) {
  struct Case {
    std::string_view spec, target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"info", "velquined_biz::chat_runtime", Level::info, true},
      {"info", "velquined_biz::chat_runtime", Level::debug, false},
      {"INFO", "x", Level::debug, false},
      {"debug", "x", Level::debug, true},
      {"off", "x", Level::error, false},
      {"warn,velquined_biz=debug,velquined_biz::chat_runtime=off", "velquined_biz::chat_runtime::turn", Level::error, false},
      {"warn,velquined_biz=debug,velquined_biz::chat_runtime=off", "velquined_biz::session_gc", Level::debug, true},
      {"warn,velquined_biz=debug,velquined_biz::chat_runtime=off", "velquined_infra::sqlite", Level::info, false},
      {"velquined_biz::chat_runtime=off,warn,velquined_biz=debug", "velquined_biz::chat_runtime", Level::error, false},
      {"velquined_biz=debug", "velquined_open", Level::info, true},   // no default directive: info
      {"velquined_biz=debug", "velquined_open", Level::debug, false},
      {"velquined_biz", "velquined_biz::x", Level::trace, true},     // bare target: everything
      {" info , velquined_biz = Debug ,", "velquined_biz::x", Level::debug, true},
      {"a=debug,a=error", "a", Level::warn, false},                  // the later directive wins
      {"error,warning", "x", Level::warn, true},
      {"trace,a=err", "a::b", Level::warn, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.spec << " / " << c.target << " / " << level_name(c.level);
  }
}

TEST(LogFilter, MalformedSpecsFallBackToInfo) {
  for (std::string_view bad : {"a=loud", "=debug", "a[span]=debug", "a{x}", "", " , ,", "a=debug=x",
                               "info,a=", "a b=debug"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
    const Filter f = Filter::from_env_value(std::string(bad).c_str());
    EXPECT_EQ(f.default_level(), Level::info) << bad;
    EXPECT_FALSE(f.has_target_directives()) << bad;
  }
  EXPECT_EQ(Filter::from_env_value(nullptr).default_level(), Level::info);
  EXPECT_EQ(Filter::from_env_value("debug\xff").default_level(), Level::info);  // not UTF-8
  EXPECT_EQ(Filter::from_env_value("debug").default_level(), Level::debug);
}

TEST(LogFacade, GateFollowsTheInstalledFilter) {
  ScopedCapture capture("warn,velquined_biz::chat_runtime=debug");
  EXPECT_FALSE(enabled(Level::info, "velquined_infra"));
  EXPECT_TRUE(enabled(Level::warn, "velquined_infra"));
  EXPECT_TRUE(enabled(Level::debug, "velquined_biz::chat_runtime::turn"));
  EXPECT_FALSE(enabled(Level::trace, "velquined_biz::chat_runtime::turn"));

  const std::string session = "ses-1";
  debug("velquined_biz::chat_runtime::turn", "turn started", {{"session_id", session}, {"step", 3}, {"ok", true}});
  info("velquined_infra", "dropped");
  error("velquined_infra", "kept", {{"error", std::string("boom")}});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::debug);
  EXPECT_EQ(events[0].target, "velquined_biz::chat_runtime::turn");
  EXPECT_EQ(events[0].field("session_id"), "ses-1");
  EXPECT_EQ(events[0].field("step"), "3");
  EXPECT_EQ(events[0].field("ok"), "true");
  EXPECT_EQ(capture.find("kept").at(0).field("error"), "boom");
}

TEST(LogFacade, FormattedEventsStayOnOneLineWithoutControlBytes) {
  const std::string hostile = "a\nb\x1b[31mred\"q\"";
  const std::string line = format_event("t::m", "msg\nnext", {{"plain", "abc"},
                                                              {"empty", ""},
                                                              {"spaced", "a b"},
                                                              {"hostile", hostile},
                                                              {"n", -42},
                                                              {"u", 7u},
                                                              {"f", 1.5}});
  EXPECT_EQ(line,
            "t::m: msg\\nnext plain=abc empty=\"\" spaced=\"a b\" hostile=\"a\\nb\\u{1b}[31mred\\\"q\\\"\" n=-42 u=7 "
            "f=1.5");
}

// Lines written beside the log escape outside text as events do, and only its control characters.
TEST(LogFacade, EscapedTextKeepsEveryByteOnOneLine) {
  EXPECT_EQ(escape_controls(std::string("a\nb\rc\td\0e\x1b[1m\x7f", 14)), "a\\nb\\rc\\td\\u{0}e\\u{1b}[1m\\u{7f}");
  EXPECT_EQ(escape_controls("caf\xc3\xa9 \"q\" \\ = "), "caf\xc3\xa9 \"q\" \\ = ");
}

// A fresh data directory and a fixed time zone without daylight saving, two hours east of UTC.
class DailyLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vq-log-" + short_hex(16));
    fs::create_directories(dir_);
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
  void TearDown() override {
    set_filter(Filter(Level::off));
    fs::remove_all(dir_);
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::optional<std::string> saved_tz_;
};

TEST_F(DailyLog, SwitchesFilesAtLocalMidnight) {
  // 1970-01-02 00:00 local is 1970-01-01 22:00 UTC.
  std::int64_t now_ms = 22 * 3600 * 1000LL - 1;
  DailyLogWriter writer(dir_ / "logs", [&] { return from_unix_ms(now_ms); });
  DailyLogWriter other_process(dir_ / "logs", [&] { return from_unix_ms(now_ms); });
  writer.write("before midnight\n");
  other_process.write("other writer\n");
  now_ms += 1;
  writer.write("after midnight\n");
  now_ms += 3600 * 1000LL;
  writer.write("an hour later\n");

  EXPECT_EQ(read(dir_ / "logs" / "daemon-1970-01-01.log"), "before midnight\nother writer\n");
  EXPECT_EQ(read(dir_ / "logs" / "daemon-1970-01-02.log"), "after midnight\nan hour later\n");
}

TEST_F(DailyLog, UnusableFolderIsReportedOnceAndRetried) {
  const fs::path logs = dir_ / "logs";
  std::ofstream(logs) << "occupied";
  std::vector<std::string> reports;
  const Reporter report = [&](std::string_view line) { reports.emplace_back(line); };

  std::FILE* console = std::tmpfile();
  install_logging({dir_, std::nullopt, true, console, {}, report});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("[velquined] failed to create log dir " + logs.string() + ": ", 0), 0u) << reports[0];

  info("velquined::test", "first");
  flush();
  ASSERT_EQ(reports.size(), 2u);  // the writer's own create failure; its open failure is suppressed
  EXPECT_EQ(reports[1].rfind("[velquined] failed to create log dir ", 0), 0u) << reports[1];
  info("velquined::test", "second");
  flush();
  EXPECT_EQ(reports.size(), 2u);

  fs::remove(logs);  // the next event opens the file and re-arms the warning
  info("velquined::test", "third");
  flush();
  EXPECT_EQ(reports.size(), 2u);
  const std::string day = read(logs / DailyLogWriter::file_name_for(std::chrono::system_clock::now()));
  EXPECT_EQ(day.find("first"), std::string::npos);
  EXPECT_NE(day.find("velquined::test: third"), std::string::npos);

  std::rewind(console);
  std::string out(4096, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), console));
  std::fclose(console);
  EXPECT_NE(out.find("velquined::test: first"), std::string::npos);  // standard output kept everything
}

// The console here is a file, not a terminal: it gets colour codes unless NO_COLOR is set to
// a non-empty value; the daily file never does.
TEST_F(DailyLog, ColourUnlessNoColorAndDefaultFilterIsInfo) {
  struct Case {
    bool no_color;
    bool expect_escape;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    fs::remove_all(dir_ / "logs");
    std::FILE* console = std::tmpfile();
    install_logging({dir_, std::nullopt, c.no_color, console, {}, {}});
    info("velquined_biz::chat_runtime::turn", "turn started", {{"session_id", "ses-1"}, {"evil", "\x1b[2J"}});
    debug("velquined_biz::chat_runtime::turn", "hidden detail");
    flush();

    std::rewind(console);
    std::string out(4096, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), console));
    std::fclose(console);
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.expect_escape) << out;
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;  // a field's escape is never written raw
    EXPECT_NE(out.find("velquined_biz::chat_runtime::turn: turn started session_id=ses-1"), std::string::npos);

    const std::string file = read(dir_ / "logs" / DailyLogWriter::file_name_for(std::chrono::system_clock::now()));
    EXPECT_NE(file.find("INFO velquined_biz::chat_runtime::turn: turn started session_id=ses-1"), std::string::npos)
        << file;
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
    EXPECT_EQ(file.find("hidden detail"), std::string::npos);
  }
}

// A console that stops taking output (a full pipe nobody reads) never holds up the caller:
// events beyond the queue are dropped and counted, and once the console drains the writer
// says how many it lost; the events that were queued all arrive, in order.
TEST_F(DailyLog, FullQueueDropsAndCountsWithoutBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::FILE* console = ::fdopen(fds[1], "w");
  ASSERT_NE(console, nullptr);
  LoggingSetup setup{dir_, std::string("info"), true, console, {}, {}};
  setup.queue_capacity = 8;
  install_logging(setup);

  const std::string filler(600, 'x');  // a few events fill the pipe, so the writer blocks in it
  const std::uint64_t dropped_before = dropped_log_events();
  const int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) info("velquined::test", "burst", {{"n", i}, {"pad", filler}});
  const std::uint64_t dropped = dropped_log_events() - dropped_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kEvents));

  // Drain the pipe while the writer finishes.
  std::string out;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
  flush();
  set_filter(Filter(Level::off));
  std::fclose(console);  // the reader sees the end
  reader.join();
  ::close(fds[0]);

  std::size_t lines = 0;
  int last = -1;
  bool ordered = true;
  for (std::size_t pos = 0; (pos = out.find("velquined::test: burst n=", pos)) != std::string::npos; ++lines) {
    pos += std::string_view("velquined::test: burst n=").size();
    const int n = std::atoi(out.c_str() + pos);
    ordered = ordered && n > last;
    last = n;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(lines + dropped, static_cast<std::uint64_t>(kEvents));
  // The writer may have noticed the losses in more than one go.
  const std::string_view notice = "log queue full; events dropped dropped=";
  std::uint64_t reported = 0;
  for (std::size_t pos = 0; (pos = out.find(notice, pos)) != std::string::npos;) {
    pos += notice.size();
    reported += std::strtoull(out.c_str() + pos, nullptr, 10);
  }
  EXPECT_EQ(reported, dropped) << out.substr(0, 400);
}

}  // namespace
}  // namespace vq::log
