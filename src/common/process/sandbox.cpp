#include "common/process/sandbox.hpp"

#include "common/json/read.hpp"
#include "common/process/exec_line.hpp"
#include "common/process/port_fence.hpp"
#include "common/util/os_error.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vq::process {
namespace {

using nlohmann::json;

constexpr std::string_view kUnavailable = "Shell sandbox unavailable: ";

std::vector<std::string> string_list(const json& v, const char* key) {
  if (!v.is_array()) throw std::runtime_error(std::string("'") + key + "' must be an array of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw std::runtime_error(std::string("'") + key + "' must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string required_string(const json& v, const char* key) {
  if (!v.is_string()) throw std::runtime_error(std::string("'") + key + "' must be a string");
  return v.get<std::string>();
}

// The namespaces and mounts every sandboxed command starts from; `true` runs in exactly this
// to find out whether the kernel lets us build it.
std::vector<std::string> base_arguments(bool keep_terminal) {
  std::vector<std::string> a{"--unshare-user", "--unshare-pid", "--unshare-ipc", "--cap-drop", "ALL",
                             "--die-with-parent"};
  // A kernel that cannot keep commands from the daemon's ports: no network rather than no commands.
  if (!port_fence_supported()) a.emplace_back("--unshare-net");
  if (!keep_terminal) a.emplace_back("--new-session");
  for (const char* s : {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--bind", "/tmp", "/tmp"})
    a.emplace_back(s);
  return a;
}

std::optional<std::string> probe(const std::string& bubblewrap) {
  if (::access(bubblewrap.c_str(), X_OK) != 0) return std::string(kUnavailable) + bubblewrap + " is missing";
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::string(kUnavailable) + "cannot run " + bubblewrap + ": " + os_error_text(errno);
  std::vector<std::string> texts{bubblewrap};
  for (auto& a : base_arguments(false)) texts.push_back(std::move(a));
  texts.emplace_back("--");
  texts.emplace_back("/bin/true");
  std::optional<ExecLine> line;
  try {
    line.emplace(bubblewrap, std::move(texts), own_environment_entries());
  } catch (const SpawnError& e) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return std::string(kUnavailable) + "cannot run " + bubblewrap + ": " + os_error_text(e.code());
  }
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
  // Under the port fence, as every command: bubblewrap must work there.
  pid_t pid = -1;
  int rc = 0;
  const auto unfenced =
      run_fenced([&] { rc = ::posix_spawn(&pid, line->path(), &fa, nullptr, line->argv(), line->envp()); });
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);
  if (unfenced) {
    ::close(err_pipe[0]);
    return unfenced;
  }
  std::string err;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0 && err.size() < 4096) err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  if (rc != 0) return std::string(kUnavailable) + "cannot run " + bubblewrap + ": " + os_error_text(rc);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::nullopt;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  if (const auto nl = err.find('\n'); nl != std::string::npos) err.resize(nl);
  return std::string(kUnavailable) + "bubblewrap cannot create its namespaces here (user namespaces not permitted?)" +
         (err.empty() ? std::string() : ": " + err);
}

bool usable_path(const std::string& p) {
  return !p.empty() && p.front() == '/' && p.find('\0') == std::string::npos;
}

}  // namespace

std::string encode_workspace_mounts(const WorkspaceMounts& m) {
  json j = json::object();
  j["primary_rw"] = m.primary_rw ? json(*m.primary_rw) : json(nullptr);
  j["extra_rw"] = m.extra_rw;
  j["extra_ro"] = m.extra_ro;
  j["deny_read"] = m.deny_read;
  j["data_dir"] = m.data_dir;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

WorkspaceMounts parse_workspace_mounts(std::string_view text) {
  json j;
  try {
    j = vq::json::parse_value(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  const json* fields[5];
  static constexpr const char* kKeys[5] = {"primary_rw", "extra_rw", "extra_ro", "deny_read", "data_dir"};
  if (j.is_array()) {
    if (j.size() != 5) throw std::runtime_error("workspace mounts array must have 5 elements");
    for (int i = 0; i < 5; ++i) fields[i] = &j[static_cast<std::size_t>(i)];
  } else if (j.is_object()) {
    for (int i = 0; i < 5; ++i) {
      const auto it = j.find(kKeys[i]);
      if (it == j.end()) throw std::runtime_error(std::string("missing field `") + kKeys[i] + "`");
      fields[i] = &*it;
    }
  } else {
    throw std::runtime_error("workspace mounts must be an object or an array");
  }
  WorkspaceMounts m;
  if (!fields[0]->is_null()) m.primary_rw = required_string(*fields[0], kKeys[0]);
  m.extra_rw = string_list(*fields[1], kKeys[1]);
  m.extra_ro = string_list(*fields[2], kKeys[2]);
  m.deny_read = string_list(*fields[3], kKeys[3]);
  m.data_dir = required_string(*fields[4], kKeys[4]);
  return m;
}

std::optional<std::string> sandbox_unavailable_reason(const std::string& bubblewrap) {
  static std::mutex mu;
  static std::map<std::string, std::optional<std::string>> known;
  std::lock_guard lock(mu);
  if (const auto it = known.find(bubblewrap); it != known.end()) return it->second;
  auto reason = probe(bubblewrap);
  known.emplace(bubblewrap, reason);
  return reason;
}

std::variant<SandboxedCommand, std::string> sandboxed_command(const WorkspaceMounts& mounts, std::string program,
                                                              std::vector<std::string> args,
                                                              const SandboxOptions& options) {
  if (auto reason = sandbox_unavailable_reason(options.bubblewrap)) return *reason;
  SandboxedCommand out{options.bubblewrap, base_arguments(options.keep_terminal)};
  auto& a = out.args;
  auto add = [&](const char* how, const std::string& path) -> std::optional<std::string> {
    if (!usable_path(path)) return "Unsupported sandbox path: " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // nothing there to protect or to open up
    if (std::string_view(how) == "--deny") {
      if (S_ISDIR(st.st_mode)) {
        a.insert(a.end(), {"--perms", "0000", "--tmpfs", path, "--remount-ro", path});
      } else {
        a.insert(a.end(), {"--ro-bind", "/dev/null", path});
      }
    } else {
      a.insert(a.end(), {how, path, path});
    }
    return std::nullopt;
  };
  // Order is meaning: each mount hides what an earlier one put at or above its path.
  if (!mounts.data_dir.empty())
    if (auto e = add("--ro-bind", mounts.data_dir)) return *e;
  if (mounts.primary_rw)
    if (auto e = add("--bind", *mounts.primary_rw)) return *e;
  for (const auto& p : mounts.extra_rw)
    if (auto e = add("--bind", p)) return *e;
  for (const auto& p : mounts.extra_ro)
    if (auto e = add("--ro-bind", p)) return *e;
  for (const auto& p : mounts.deny_read)
    if (auto e = add("--deny", p)) return *e;
  a.emplace_back("--");
  a.push_back(std::move(program));
  for (auto& s : args) a.push_back(std::move(s));
  return out;
}

bool is_withheld_variable(std::string_view name) {
  return name == "VELQUINE_AUTH_TOKEN" || name == "VELQUINE_DAEMON_TOKEN" || name == "VELQUINE_PROVIDERS_FILE" ||
         name == "VELQUINE_SANDBOX_MOUNTS";
}

std::map<std::string, std::string> shell_environment(std::map<std::string, std::string> env) {
  std::erase_if(env, [](const auto& kv) { return is_withheld_variable(kv.first); });
  return env;
}

}  // namespace vq::process
