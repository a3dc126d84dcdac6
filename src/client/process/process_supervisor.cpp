#include "client/process/process_supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/util/decimal.hpp"
#include "common/fs/read_file.hpp"
#include "common/fs/regular_file.hpp"
#include "common/process/proc_stat.hpp"
#include "common/process/child_process.hpp"
#include "common/process/group_leader.hpp"
#include "common/process/port_fence.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

extern char** environ;

namespace vq::process {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};

void on_sigterm(int) { g_stop.store(true); }

std::string err_text(int err) { return os_error_text(err); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool valid_program(const std::string& program) {
  return !trim(program).empty() && !program.starts_with("-") && !has_nul(program);
}

std::optional<std::uint64_t> parse_deadline(std::string_view text) { return parse_unsigned_decimal(text); }

// The environment of what a supervisor starts: the caller's, without the daemon's credentials,
// with `set` applied (an empty value in `set` removes the name).
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set) {
  auto env = shell_environment(current_environment());
  for (const auto& [k, v] : set) {
    if (v.empty() && k == "VELQUINE_SANDBOX_MOUNTS") env.erase(k);
    else env[k] = v;
  }
  return environment_entries(env);
}

void write_receipt_or_note(const fs::path& path, std::optional<int> code, std::optional<int> sig, bool timed_out,
                           bool& written) {
  try {
    write_exit_receipt(path, code, sig, timed_out);
    written = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    written = false;
  }
}

}  // namespace

int run_process_supervisor(const std::vector<std::string>& argv) {
  // 1. Arguments.
  if (argv.size() < 3) return 2;
  if (argv.size() < 6) return 2;
  const auto deadline = parse_deadline(argv[5]);
  if (!deadline || argv.size() < 7) return 2;
  const fs::path exit_path = argv[2];
  const std::string cwd = argv[3];
  const std::string path_env = argv[4];
  const std::string program = argv[6];
  std::vector<std::string> args(argv.begin() + 7, argv.end());
  if (!valid_program(program) || has_nul(path_env) || has_nul(cwd) || std::any_of(args.begin(), args.end(), has_nul))
    return 2;

  // 2. Our own session (the launch made us its leader) or at least our own group.
  const pid_t self = ::getpid();
  if (!(self > 1 && ::getsid(0) == self) && ::setpgid(0, 0) != 0 && errno != EACCES) return 2;

  // 3. SIGTERM only sets the stop flag; the watch loop acts on it.
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return 2;

  // 4. The command, sandboxed when the daemon passed mounts.
  std::string run_program = program;
  std::vector<std::string> run_args = args;
  if (const char* mounts_json = std::getenv("VELQUINE_SANDBOX_MOUNTS")) {
    std::string error;
    try {
      auto built = sandboxed_command(parse_workspace_mounts(mounts_json), program, args);
      if (auto* cmd = std::get_if<SandboxedCommand>(&built)) {
        run_program = cmd->program;
        run_args = cmd->args;
      } else {
        error = std::get<std::string>(built);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      std::fprintf(stderr, "Cannot configure shell sandbox: %s\n", error.c_str());
      bool written = false;
      write_receipt_or_note(exit_path, 127, std::nullopt, false, written);
      return 127;
    }
  }

  // 5-6. Spawn in a new process group, PATH and cwd set, the mounts variable removed.
  std::vector<std::string> argv_texts{run_program};
  argv_texts.insert(argv_texts.end(), run_args.begin(), run_args.end());
  std::vector<std::string> env_texts = child_environment({{"PATH", path_env}, {"VELQUINE_SANDBOX_MOUNTS", ""}});
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A program name without "/" is looked up in the command's PATH, not ours.
  std::string resolved = run_program;
  if (run_program.find('/') == std::string::npos) {
    std::size_t start = 0;
    for (;;) {
      const auto colon = path_env.find(':', start);
      const std::string dir = path_env.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + run_program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        resolved = candidate;
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  pid_t child = -1;
  int rc = EINVAL;
  try {
    const ExecLine line(resolved, std::move(argv_texts), std::move(env_texts));
    rc = ::posix_spawn(&child, line.path(), &fa, &attr, line.argv(), line.envp());
  } catch (const SpawnError& e) {
    rc = e.code().value();
  }
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    bool written = false;
    write_receipt_or_note(exit_path, std::nullopt, rc == 0 ? 1 : rc, false, written);
    return 127;
  }

  // 7. Publish the child's identity (the launch fails to confirm it otherwise).
  try {
    if (const auto id = lookup_process_identity(child);
        id && id->pid == static_cast<std::uint32_t>(child) && id->process_group == id->pid && child > 1) {
      const fs::path id_path = exit_path.parent_path() / kChildIdentityFile;
      if (::access(id_path.c_str(), F_OK) == 0) restrict_process_file(id_path);
      else create_exclusive_file(id_path, process_identity_json(*id));
    }
  } catch (...) {
  }

  // 8. Watch every 50 ms: the child's end, the deadline, the stop flag.
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) {
      bool written = false;
      write_receipt_or_note(exit_path, std::nullopt, errno == 0 ? 1 : errno, false, written);
      return 127;
    }
    if (unix_time_ms() >= *deadline || g_stop.load()) {
      const pid_t own_group = ::getpgrp();
      if (const auto id = lookup_process_identity(child);
          id && static_cast<pid_t>(id->process_group) != own_group && id->process_group >= 2 &&
          id->process_group == static_cast<std::uint32_t>(child))
        signal_process_group(static_cast<pid_t>(id->process_group), SIGKILL);
      if (child > 1) ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // 9-10. Record the end.
  std::optional<int> code, sig;
  const int low = status & 0x7f;
  if (low >= 1 && low <= 126) sig = low;
  else if (low == 0) code = (status >> 8) & 0xff;
  const bool timed_out = unix_time_ms() >= *deadline;
  bool written = false;
  write_receipt_or_note(exit_path, code, sig, timed_out, written);
  if (!written) return 3;
  if (timed_out) return 124;
  return code ? *code : 128;
}

// ---- the host ----

ProcessReceipt SupervisedProcessHost::launch(const ProcessLaunchSpec& spec) const {
  using std::runtime_error;
  // 1-6. Validation: nothing on disk changes when it fails.
  if (!valid_program(spec.program))
    throw runtime_error("process program is empty, begins with a dash, or contains NUL");
  if (has_nul(spec.path_env) || std::any_of(spec.args.begin(), spec.args.end(), has_nul))
    throw runtime_error("process arguments contain NUL");
  std::error_code ec;
  if (has_nul(spec.cwd) || !fs::is_directory(spec.cwd, ec))
    throw runtime_error("process cwd '" + spec.cwd + "' is not a directory");
  std::optional<std::string> mounts_json;
  if (spec.mounts) {
    try {
      mounts_json = encode_workspace_mounts(*spec.mounts);
    } catch (const std::exception& e) {
      throw runtime_error(std::string("Cannot encode shell sandbox mounts: ") + e.what());
    }
  }
  if (fs::exists(spec.receipt_path, ec) || fs::exists(spec.exit_receipt_path, ec))
    throw runtime_error("process receipt already exists; refusing to start another process");
  const fs::path marker = spec.receipt_path.parent_path() / kNotStartedMarker;
  if (fs::exists(marker, ec)) throw runtime_error("process was already recorded as not started");
  // 7. Folders.
  for (const fs::path& p : {spec.stdout_path, spec.stderr_path, spec.receipt_path, spec.exit_receipt_path}) {
    const fs::path dir = p.parent_path();
    if (dir.empty()) continue;
    std::error_code mk;
    fs::create_directories(dir, mk);
    if (mk) throw runtime_error("failed to create " + dir.string() + ": " + os_error_text(mk));
  }
  // 8. Logs, appended, 0600.
  auto open_log = [](const fs::path& p, const char* what) {
    try {
      if (::access(p.c_str(), F_OK) == 0) restrict_process_file(p);
      // A FIFO or device planted under the log's name is refused, not waited on.
      std::error_code open_ec;
      Fd fd(open_regular_file(p, O_WRONLY | O_APPEND | O_CREAT, open_ec, Links::follow, 0600));
      if (!fd.valid()) throw runtime_error(os_error_text(open_ec));
      restrict_process_file(p);
      return fd;
    } catch (const std::exception& e) {
      throw runtime_error(std::string("failed to open ") + what + " log: " + e.what());
    }
  };
  Fd out = open_log(spec.stdout_path, "stdout");
  Fd err = open_log(spec.stderr_path, "stderr");
  // 9. Our executable.
  fs::path exe = executable_;
  if (exe.empty()) {
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw runtime_error("failed to resolve the process supervisor executable: " + os_error_text(ec));
  }
  // 10. The supervisor's command line, environment and standard streams.
  std::vector<std::string> argv_texts{exe.string(),   kProcessSupervisorSwitch, spec.exit_receipt_path.string(),
                                      spec.cwd,       spec.path_env,            std::to_string(spec.deadline_unix_ms),
                                      spec.program};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = child_environment({{"VELQUINE_SANDBOX_MOUNTS", mounts_json.value_or("")}});
  Fd in(spec.stdin_script_path ? ::open(spec.stdin_script_path->c_str(), O_RDONLY | O_CLOEXEC)
                               : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    if (spec.stdin_script_path)
      throw runtime_error("failed to open process script " + spec.stdin_script_path->string() + ": " + err_text(errno));
    throw runtime_error("failed to open /dev/null: " + err_text(errno));
  }
  // Every text was checked above; the line checks again, as every spawn does.
  const ExecLine line(argv_texts[0], argv_texts, std::move(env_texts));
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&fa, in.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&fa, out.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&fa, err.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: the supervisor outlives the daemon and its terminal.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = 0;
  auto spawn = [&] { rc = ::posix_spawn(&pid, line.path(), &fa, &attr, line.argv(), line.envp()); };
  // A sandboxed command's supervisor starts on the port fence's thread: the command inherits it.
  std::optional<std::string> unfenced;
  if (mounts_json) unfenced = run_fenced(spawn);
  else spawn();
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  // 11. A failed spawn is recorded, so the same command is never started a second time.
  if (unfenced || rc != 0) {
    const std::string reason = unfenced ? *unfenced : err_text(rc);
    try {
      create_exclusive_file(marker, reason);
    } catch (...) {
    }
    throw runtime_error("failed to spawn process supervisor: " + reason);
  }
  // 12. Reap it whenever it ends.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();

  auto exit_exists = [&] { return ::access(spec.exit_receipt_path.c_str(), F_OK) == 0; };
  using clock = std::chrono::steady_clock;
  // 13. The supervisor's identity.
  std::optional<ProcessIdentity> sup;
  for (const auto end = clock::now() + std::chrono::milliseconds(1500);;) {
    if (exit_exists()) throw runtime_error("process published its exit receipt before identity confirmation finished");
    if (auto id = lookup_process_identity(pid); id && id->pid == static_cast<std::uint32_t>(pid) && id->process_group > 1) {
      sup = id;
      break;
    }
    if (clock::now() >= end) {
      if (!exit_exists())
        throw runtime_error("spawned pid " + std::to_string(pid) + " never published a verifiable session identity");
      throw runtime_error("process published its exit receipt before a verifiable session identity");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 14. The child's identity.
  const fs::path id_path = spec.exit_receipt_path.parent_path() / kChildIdentityFile;
  std::optional<ProcessIdentity> child;
  for (const auto end = clock::now() + std::chrono::milliseconds(1500); clock::now() < end && !exit_exists();) {
    try {
      std::error_code read_ec;
      if (const auto read = read_file(id_path, read_ec, kProcFileBound, Links::follow)) {
        const std::string& text = *read;
        const auto id = parse_process_identity(text);
        if (id.pid == id.process_group && id.pid > 1) {
          child = id;
          break;
        }
      }
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 15. The receipt.
  ProcessReceipt receipt;
  receipt.pid = sup->pid;
  receipt.process_group = sup->process_group;
  receipt.start_time_ticks = sup->start_time_ticks;
  if (child) {
    receipt.child_pid = child->pid;
    receipt.child_process_group = child->process_group;
    receipt.child_start_time_ticks = child->start_time_ticks;
  }
  receipt.cwd = spec.cwd;
  receipt.started_at_unix_ms = unix_time_ms();
  if (!child && !exit_exists()) {
    try {
      terminate(receipt);
    } catch (...) {
    }
    throw runtime_error("child process identity was not published and no exit receipt exists");
  }
  // 16. Written once, exclusively.
  if (::access(spec.receipt_path.c_str(), F_OK) == 0) restrict_process_file(spec.receipt_path);
  if (!create_exclusive_file(spec.receipt_path, process_receipt_json(receipt))) {
    try {
      terminate(receipt);
    } catch (...) {
    }
    throw runtime_error("process receipt already exists; the new process was terminated");
  }
  // 17. Still the process we recorded, or already finished.
  if (probe(receipt) == ProcessProbe::running || exit_exists()) return receipt;
  throw runtime_error("spawned pid " + std::to_string(pid) + " disappeared before its identity could be confirmed");
}

ProcessProbe SupervisedProcessHost::probe(const ProcessReceipt& r) const {
  if (r.schema != kProcessReceiptSchema || r.pid < 2 || r.process_group < 2 || r.program != kSupervisorProgram)
    return ProcessProbe::unverified;
  const auto id = lookup_process_identity(static_cast<pid_t>(r.pid));
  if (!id) return ProcessProbe::gone;
  if (id->pid == r.pid && id->process_group == r.process_group && id->start_time_ticks == r.start_time_ticks)
    return ProcessProbe::running;
  return ProcessProbe::unverified;
}

void SupervisedProcessHost::terminate(const ProcessReceipt& r) const {
  if (r.pid < 2 || r.process_group < 2) throw std::runtime_error("refusing to signal an unverified supervisor");
  const auto id = lookup_process_identity(static_cast<pid_t>(r.pid));
  if (!id) return;
  if (id->pid != r.pid || id->process_group != r.process_group || id->start_time_ticks != r.start_time_ticks)
    throw std::runtime_error("refusing to signal pid " + std::to_string(r.pid) + "; its identity no longer matches");
  const auto own_group = static_cast<std::uint32_t>(::getpgrp());
  if (r.process_group == own_group) throw std::runtime_error("refusing to signal the daemon process group");
  if (const auto c = lookup_process_identity(static_cast<pid_t>(r.child_pid));
      c && r.child_pid > 0 && c->process_group == r.child_process_group && c->process_group != own_group &&
      c->process_group >= 2 && c->start_time_ticks == r.child_start_time_ticks)
    signal_process_group(static_cast<pid_t>(c->process_group), SIGKILL);
  if (::kill(static_cast<pid_t>(r.pid), SIGTERM) != 0 && errno != ESRCH)
    throw std::runtime_error("failed to terminate supervisor " + std::to_string(r.pid) + ": " + err_text(errno));
}

OutputTail read_log_tail(const fs::path& path) {
  constexpr off_t kTail = 51200;
  // The command may have put anything under the log's name: only a regular file is read.
  std::error_code ec;
  Fd fd(open_regular_file(path, O_RDONLY, ec));
  if (!fd.valid()) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    throw std::runtime_error("failed to open " + path.string() + ": " + os_error_text(ec));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error("failed to stat " + path.string() + ": " + err_text(errno));
  const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  if (::lseek(fd.get(), from, SEEK_SET) < 0)
    throw std::runtime_error("failed to seek " + path.string() + ": " + err_text(errno));
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("failed to read " + path.string() + ": " + err_text(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  OutputTail tail;
  tail.truncated = st.st_size > kTail;
  std::size_t skip = 0;
  if (tail.truncated)
    while (skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
  tail.text = utf8_lossy(std::string_view(bytes).substr(skip));
  return tail;
}

std::pair<OutputTail, OutputTail> SupervisedProcessHost::read_output_tails(const fs::path& out,
                                                                           const fs::path& err) const {
  return {read_log_tail(out), read_log_tail(err)};
}

}  // namespace vq::process
