#include "common/process/process_receipts.hpp"

#include "common/fs/read_file.hpp"
#include "common/process/proc_stat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "common/json/read.hpp"
#include "common/util/os_error.hpp"

namespace vq::process {
namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;
namespace fs = std::filesystem;

std::string err_text(int err) { return os_error_text(err); }

template <class T>
T field(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) throw std::runtime_error(std::string("missing field `") + key + "`");
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    throw std::runtime_error(std::string("invalid type for `") + key + "`");
  }
}

std::uint32_t u32(const json& j, const char* key) {
  const auto v = field<json>(j, key);
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    throw std::runtime_error(std::string("invalid type for `") + key + "`");
  return v.get<std::uint32_t>();
}

std::uint64_t u64(const json& j, const char* key) {
  const auto v = field<json>(j, key);
  if (!v.is_number_unsigned()) throw std::runtime_error(std::string("invalid type for `") + key + "`");
  return v.get<std::uint64_t>();
}

std::optional<std::int32_t> opt_i32(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw std::runtime_error(std::string("invalid type for `") + key + "`");
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw std::runtime_error(std::string("invalid value for `") + key + "`");
  return static_cast<std::int32_t>(v);
}

json parse_object(std::string_view text) {
  json j = vq::json::parse_value(text);
  if (!j.is_object()) throw std::runtime_error("expected an object");
  return j;
}

std::optional<std::string> read_if_exists(const fs::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec, kConfigReadBound, Links::follow);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw std::runtime_error("failed to read " + path.string() + ": " + os_error_text(ec));
  }
  return text;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::uint64_t unix_time_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string process_receipt_json(const ProcessReceipt& r) {
  ojson j;
  j["schema"] = r.schema;
  j["pid"] = r.pid;
  j["processGroup"] = r.process_group;
  j["startTimeTicks"] = r.start_time_ticks;
  j["childPid"] = r.child_pid;
  j["childProcessGroup"] = r.child_process_group;
  j["childStartTimeTicks"] = r.child_start_time_ticks;
  j["program"] = r.program;
  j["cwd"] = r.cwd;
  j["startedAtUnixMs"] = r.started_at_unix_ms;
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::string process_identity_json(const ProcessIdentity& id) {
  ojson j;
  j["pid"] = id.pid;
  j["process_group"] = id.process_group;
  j["start_time_ticks"] = id.start_time_ticks;
  return j.dump(2);
}

std::string exit_receipt_json(const ProcessExitReceipt& r) {
  ojson j;
  j["schema"] = r.schema;
  j["code"] = r.code ? ojson(*r.code) : ojson(nullptr);
  j["signal"] = r.signal ? ojson(*r.signal) : ojson(nullptr);
  j["timedOut"] = r.timed_out;
  j["finishedAtUnixMs"] = r.finished_at_unix_ms;
  return j.dump(2);
}

ProcessReceipt parse_process_receipt(std::string_view text) {
  const json j = parse_object(text);
  ProcessReceipt r;
  r.schema = field<std::string>(j, "schema");
  r.pid = u32(j, "pid");
  r.process_group = u32(j, "processGroup");
  r.start_time_ticks = u64(j, "startTimeTicks");
  r.child_pid = u32(j, "childPid");
  r.child_process_group = u32(j, "childProcessGroup");
  r.child_start_time_ticks = u64(j, "childStartTimeTicks");
  r.program = field<std::string>(j, "program");
  r.cwd = field<std::string>(j, "cwd");
  r.started_at_unix_ms = u64(j, "startedAtUnixMs");
  return r;
}

ProcessIdentity parse_process_identity(std::string_view text) {
  const json j = parse_object(text);
  return ProcessIdentity{u32(j, "pid"), u32(j, "process_group"), u64(j, "start_time_ticks")};
}

ProcessExitReceipt parse_exit_receipt(std::string_view text) {
  const json j = parse_object(text);
  ProcessExitReceipt r;
  r.schema = field<std::string>(j, "schema");
  r.code = opt_i32(j, "code");
  r.signal = opt_i32(j, "signal");
  r.timed_out = field<bool>(j, "timedOut");
  r.finished_at_unix_ms = u64(j, "finishedAtUnixMs");
  return r;
}

std::optional<ProcessReceipt> read_process_receipt(const fs::path& path) {
  const auto text = read_if_exists(path);
  if (!text) return std::nullopt;
  ProcessReceipt r;
  try {
    r = parse_process_receipt(*text);
  } catch (const std::exception& e) {
    throw std::runtime_error("failed to parse " + path.string() + ": " + e.what());
  }
  if (r.schema != kProcessReceiptSchema) throw std::runtime_error("unexpected process receipt schema '" + r.schema + "'");
  return r;
}

std::optional<ProcessExitReceipt> read_exit_receipt(const fs::path& path) {
  const auto text = read_if_exists(path);
  if (!text) return std::nullopt;
  ProcessExitReceipt r;
  try {
    r = parse_exit_receipt(*text);
  } catch (const std::exception& e) {
    throw std::runtime_error("failed to parse " + path.string() + ": " + e.what());
  }
  if (r.schema != kProcessExitSchema) throw std::runtime_error("unexpected process exit schema '" + r.schema + "'");
  return r;
}

void restrict_process_file(const fs::path& path) {
  static constexpr std::string_view kNames[] = {"command.txt", "command.sh", "stdout.log", "stderr.log",
                                                "exit.json", "executor-receipt.json", "child-process.json"};
  const std::string name = path.filename().string();
  bool ours = false;
  for (auto n : kNames) ours = ours || name == n;
  if (!ours) return;
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT)
    throw std::runtime_error("failed to restrict " + path.string() + ": " + err_text(errno));
}

void write_exit_receipt(const fs::path& path, std::optional<std::int32_t> code, std::optional<std::int32_t> signal,
                        bool timed_out) {
  ProcessExitReceipt r;
  r.code = code;
  r.signal = signal;
  r.timed_out = timed_out;
  r.finished_at_unix_ms = unix_time_ms();
  std::string bytes;
  try {
    bytes = exit_receipt_json(r);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to encode exit receipt: ") + e.what());
  }
  fs::path temp = path;
  temp.replace_extension("json.partial");
  if (::access(temp.c_str(), F_OK) == 0 && ::chmod(temp.c_str(), 0600) != 0)
    throw std::runtime_error("failed to restrict " + temp.string() + ": " + err_text(errno));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("failed to open exit receipt: " + err_text(errno));
  try {
    write_all(fd, bytes);
  } catch (const std::system_error& e) {
    ::close(fd);
    throw std::runtime_error(std::string("failed to write exit receipt: ") + os_error_text(e.code()));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("failed to flush exit receipt: " + err_text(err));
  }
  ::close(fd);
  if (::access(path.c_str(), F_OK) == 0) restrict_process_file(path);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("failed to publish exit receipt: " + err_text(err));
  }
  if (const int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool create_exclusive_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::runtime_error("failed to create " + path.string() + ": " + err_text(errno));
  }
  try {
    write_all(fd, bytes);
  } catch (const std::system_error& e) {
    ::close(fd);
    throw std::runtime_error("failed to write " + path.string() + ": " + os_error_text(e.code()));
  }
  ::close(fd);
  return true;
}

std::optional<ProcessIdentity> lookup_process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::istringstream rest(proc_stat_after_name(std::to_string(pid)));
  std::string state;
  long long pgrp = 0;
  unsigned long long start = 0;
  std::string skip;
  rest >> state >> skip >> pgrp;  // fields 3, 4, 5
  for (int i = 6; i < 22; ++i) rest >> skip;
  rest >> start;  // field 22: clock ticks after boot
  if (!rest || state == "Z" || state == "X" || pgrp <= 1) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t per_tick = hz > 0 ? 1'000'000ULL / static_cast<std::uint64_t>(hz) : 10'000ULL;
  std::uint64_t micros = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(start), per_tick, &micros))
    micros = std::numeric_limits<std::uint64_t>::max();
  return ProcessIdentity{static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(pgrp), micros};
}

}  // namespace vq::process
