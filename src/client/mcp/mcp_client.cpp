#include "client/mcp/mcp_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "client/mcp/mcp_process.hpp"
#include "common/util/decimal.hpp"
#include "common/error.hpp"
#include "common/json/node.hpp"
#include "common/log/log.hpp"
#include "common/runtime/sync.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::mcp {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kLogTarget = "velquined_client::mcp";
constexpr std::size_t kMaxMessageBytes = 1048576;
constexpr std::size_t kReadChunk = 8192;
constexpr const char* kTimedOut = "timed out waiting for json-rpc response";
// Pages of "tools/list" read at most; a server that keeps handing out cursors is cut off here.
constexpr int kMaxToolPages = 100;
// A tool list is kept for as long as its server runs, schemas and all: all its pages together
// hold no more than one message may.
constexpr std::size_t kMaxToolListBytes = kMaxMessageBytes;

[[noreturn]] void load_failed(std::string_view message) { throw Error("MCP_LOAD_FAILED: " + std::string(message)); }

std::string system_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

// The wire's lines are trimmed of ASCII space, tab, line feed and carriage return only.
std::string_view trim_line(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\n\r";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

struct IoState {
  detail::Fd stdin_fd;  // empty once closed
  detail::Fd stdout_fd;
  std::string buffer;  // output read and not yet taken
  std::uint64_t next_request_id = 1;
  // The rest of a line refused as too large is still to come: it is dropped up to its line
  // feed before the next message is read, so one oversized answer never fails the requests
  // after it.
  bool skip_line = false;
};

// One loaded (or loading) server, shared by the client's map and the operations in flight.
struct McpServerProcess {
  std::string name;
  // Set during the handshake, before the server is visible; read again after the server said
  // its list changed.
  mutable std::mutex tools_mutex;
  std::vector<McpTool> tools;  // under tools_mutex
  // The server announced a changed tool list since the list was last asked for.
  std::atomic<bool> tools_changed{false};
  std::optional<std::uint32_t> pid;
  std::shared_ptr<McpStderrTail> stderr_tail = std::make_shared<McpStderrTail>();
  // Set once the standard-error pipe reached its end: the tail then holds all it will.
  std::shared_ptr<std::atomic<bool>> stderr_ended = std::make_shared<std::atomic<bool>>(false);
  rt::Mutex process_lock;
  std::unique_ptr<detail::ChildProcess> child;  // under process_lock
  rt::Mutex io_lock;
  IoState io;  // under io_lock
};
using ServerPtr = std::shared_ptr<McpServerProcess>;

McpServerStatus running_status(const McpServerProcess& s) {
  std::lock_guard lock(s.tools_mutex);
  return McpServerStatus{s.tools, std::nullopt, s.pid, true};
}

// ---- reading what the server writes ----

// Appends up to one buffer of output. Answers the byte count, 0 at end of input or -errno.
rt::Task<long> fill(ServerPtr s, Clock::time_point deadline) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    const ssize_t n = ::read(s->io.stdout_fd.get(), chunk.data(), chunk.size());
    if (n >= 0) {
      s->io.buffer.append(chunk.data(), static_cast<std::size_t>(n));
      co_return static_cast<long>(n);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return -static_cast<long>(err);
    if (!co_await detail::wait_fd(s->io.stdout_fd.get(), false, deadline))
      load_failed(kTimedOut);
  }
}

// Drops what has arrived of the rest of a line refused as too large.
void drop_refused_rest(IoState& io) {
  if (!io.skip_line) return;
  const auto nl = io.buffer.find('\n');
  if (nl == std::string::npos) {
    io.buffer.clear();
    return;
  }
  io.buffer.erase(0, nl + 1);
  io.skip_line = false;
}

// One line with its line feed (the last line before end of input may lack it).
rt::Task<std::string> read_line(ServerPtr s, Clock::time_point deadline) {
  std::string& buf = s->io.buffer;
  std::size_t scanned = 0;
  for (;;) {
    drop_refused_rest(s->io);
    if (s->io.skip_line) {
      scanned = 0;
      const long got = co_await fill(s, deadline);
      if (got < 0) load_failed("failed to read stdout: " + system_text(static_cast<int>(-got)));
      if (got == 0) load_failed("MCP server closed stdout");
      continue;
    }
    const auto nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl + 1 > kMaxMessageBytes) {
        buf.erase(0, nl + 1);
        load_failed("message too large");
      }
      std::string line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      co_return line;
    }
    if (buf.size() > kMaxMessageBytes) {
      buf.clear();
      s->io.skip_line = true;
      load_failed("message too large");
    }
    scanned = buf.size();
    const long got = co_await fill(s, deadline);
    if (got < 0) load_failed("failed to read stdout: " + system_text(static_cast<int>(-got)));
    if (got == 0) {
      if (buf.empty()) load_failed("MCP server closed stdout");
      std::string line = std::move(buf);
      buf.clear();
      co_return line;
    }
  }
}

// The value of a "content-length:" header line, already trimmed and known to be UTF-8.
std::size_t content_length(std::string_view header) {
  const auto n = parse_unsigned_decimal(trim(header.substr(header.find(':') + 1)));
  if (!n) load_failed("bad content-length");
  if (*n > kMaxMessageBytes) load_failed("message too large");
  return static_cast<std::size_t>(*n);
}

rt::Task<json> read_framed(ServerPtr s, std::size_t length, Clock::time_point deadline) {
  // Further header lines (a content type, say) run up to a blank line.
  for (;;) {
    const std::string line = co_await read_line(s, deadline);
    if (trim_line(line).empty()) break;
  }
  std::string& buf = s->io.buffer;
  while (buf.size() < length) {
    const long got = co_await fill(s, deadline);
    if (got <= 0) buf.clear();  // a cut body is no message: never read it as one later
    if (got == 0) load_failed("failed to read framed body: early eof");
    if (got < 0) load_failed("failed to read framed body: " + system_text(static_cast<int>(-got)));
  }
  const std::string body = buf.substr(0, length);
  buf.erase(0, length);
  try {
    co_return vq::json::parse_value(body);
  } catch (const std::exception& e) {
    load_failed(std::string("invalid framed json-rpc: ") + e.what());
  }
}

// The next message: a line starting with "{" or a Content-Length framed body; anything
// else (log output) is skipped.
rt::Task<json> read_message(ServerPtr s, Clock::time_point deadline) {
  for (;;) {
    const std::string raw = co_await read_line(s, deadline);
    const std::string_view line = trim_line(raw);
    if (line.empty()) continue;
    if (line.front() == '{') {
      if (!is_valid_utf8(line)) load_failed("stdout is not utf-8");
      try {
        co_return vq::json::parse_value(line);
      } catch (const std::exception& e) {
        load_failed(std::string("invalid json-rpc: ") + e.what());
      }
    }
    if (line.size() >= 15 && ascii_iequals(line.substr(0, 15), "content-length:")) {
      if (!is_valid_utf8(line)) load_failed("content-length header is not utf-8");
      const std::size_t length = content_length(line);
      co_return co_await read_framed(s, length, deadline);
    }
  }
}

// ---- writing to the server ----

std::string encode(const json& message) {
  try {
    return message.dump() + "\n";
  } catch (const json::exception& e) {
    load_failed(std::string("failed to encode json-rpc: ") + e.what());
  }
}

// Writes the whole text. A server that stops reading its input cannot hold the client
// forever: the write gives up after the request time limit.
rt::Task<void> write_all(ServerPtr s, std::string text, Clock::duration limit) {
  const int fd = s->io.stdin_fd.get();
  const auto deadline = Clock::now() + limit;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) load_failed("failed to write stdin: " + system_text(err));
    if (!co_await detail::wait_fd(fd, true, deadline)) load_failed("failed to write stdin: timed out");
  }
}

// A message naming a method is the server's own request or notification, whatever its id.
bool answers(const json& message, std::uint64_t id) {
  if (!message.is_object() || message.contains("method")) return false;
  const auto it = message.find("id");
  return it != message.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
}

json result_of(json answer) {
  if (const auto err = answer.find("error"); err != answer.end()) {
    if (err->is_object())
      if (const auto msg = err->find("message"); msg != err->end() && msg->is_string())
        load_failed(msg->get<std::string>());
    load_failed("json-rpc error");
  }
  const auto result = answer.find("result");
  if (result == answer.end()) load_failed("response missing result");
  return std::move(*result);
}

// The client's answer to a request the server sent it, if the message is one. A server may
// wait for it (a ping, say), so every request is answered: a ping with an empty result, any
// other method as unknown, since the client offers the server nothing else.
std::optional<json> answer_to_server_request(const json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method == message.end() || !method->is_string() || id == message.end()) return std::nullopt;
  if (!id->is_string() && !id->is_number_integer()) return std::nullopt;
  json reply = json::object();
  reply["id"] = *id;
  reply["jsonrpc"] = "2.0";
  if (method->get_ref<const std::string&>() == "ping") {
    reply["result"] = json::object();
  } else {
    reply["error"] = json{{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

// One request and its answer, holding the server's I/O for the whole exchange.
rt::Task<json> request(ServerPtr s, std::string method, json params, Clock::duration limit) {
  auto io_guard = co_await s->io_lock.lock();
  const std::uint64_t id = s->io.next_request_id;
  if (id != std::numeric_limits<std::uint64_t>::max()) ++s->io.next_request_id;
  if (!s->io.stdin_fd.valid()) load_failed("stdin is closed");
  json message = json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  const bool cancellable = message["method"] != "initialize";
  co_await write_all(s, encode(message), limit);
  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  try {
    for (;;) {
      if (Clock::now() >= deadline) load_failed(kTimedOut);
      // Notifications and late answers to earlier requests are dropped; requests of the server's
      // own are answered on the way.
      json incoming = co_await read_message(s, deadline);
      if (answers(incoming, id)) co_return result_of(std::move(incoming));
      if (incoming.is_object() && !incoming.contains("id") && incoming.value("method", json()) == "notifications/tools/list_changed")
        s->tools_changed = true;
      if (const auto reply = answer_to_server_request(incoming)) co_await write_all(s, encode(*reply), limit);
    }
  } catch (const Error& e) {
    if (!cancellable || std::string_view(e.what()) != std::string("MCP_LOAD_FAILED: ") + kTimedOut) throw;
    timed_out = true;
  }
  if (timed_out) {
    // The server may still be at work on a request nobody waits for: it is told to stop. A
    // server that does not read its input any more is not waited for long.
    json cancelled = json::object();
    cancelled["jsonrpc"] = "2.0";
    cancelled["method"] = "notifications/cancelled";
    cancelled["params"] = json{{"reason", "timed out"}, {"requestId", id}};
    try {
      co_await write_all(s, encode(cancelled), std::min<Clock::duration>(limit, std::chrono::seconds(1)));
    } catch (const Error&) {
      // The time-out is what the caller hears about.
    }
  }
  load_failed(kTimedOut);
}

rt::Task<void> notify_initialized(ServerPtr s, Clock::duration limit) {
  auto io_guard = co_await s->io_lock.lock();
  if (!s->io.stdin_fd.valid()) load_failed("stdin is closed");
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = "notifications/initialized";
  co_await write_all(s, encode(message), limit);
}

json initialize_params() {
  json capabilities = json::object();
  capabilities["tools"] = json::object();
  json client_info = json::object();
  client_info["name"] = "velquined";
  client_info["version"] = "0.0.1-dev";
  json params = json::object();
  params["capabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(client_info);
  params["protocolVersion"] = "2024-11-05";
  return params;
}

std::vector<McpTool> read_tools(const std::string& server_name, const json& listed) {
  const json* tools = nullptr;
  if (listed.is_object())
    if (const auto it = listed.find("tools"); it != listed.end() && it->is_array()) tools = &*it;
  if (tools == nullptr) load_failed("tools/list missing tools array");
  std::vector<McpTool> out;
  for (const auto& t : *tools) {
    McpTool tool{server_name, "", "", json::object({{"type", "object"}})};
    if (t.is_object()) {
      if (const auto n = t.find("name"); n != t.end() && n->is_string()) tool.tool_name = n->get<std::string>();
      if (const auto d = t.find("description"); d != t.end() && d->is_string()) tool.description = d->get<std::string>();
      if (const auto sch = t.find("inputSchema"); sch != t.end()) tool.input_schema = *sch;
    }
    if (tool.tool_name.empty()) load_failed("tool missing name");
    out.push_back(std::move(tool));
  }
  return out;
}

// The server's whole tool list. A server with many tools hands them out in pages, each naming
// the cursor of the next.
rt::Task<std::vector<McpTool>> list_tools(ServerPtr s, Clock::duration limit) {
  // A change announced from here on may not be in this list: it is asked for again then.
  s->tools_changed = false;
  std::vector<McpTool> tools;
  std::set<std::string> cursors;
  json params = json::object();
  std::size_t kept_bytes = 0;
  for (int page = 0; page < kMaxToolPages; ++page) {
    const json listed = co_await request(s, "tools/list", params, limit);
    std::vector<McpTool> more = read_tools(s->name, listed);
    for (const McpTool& tool : more) {
      kept_bytes += tool.tool_name.size() + tool.description.size() + tool.input_schema.dump().size();
      if (kept_bytes > kMaxToolListBytes) load_failed("tools/list over 1 MiB in all its pages together");
    }
    tools.insert(tools.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    const auto next = listed.find("nextCursor");
    if (next == listed.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    // A cursor handed out twice would only repeat pages.
    if (!cursors.insert(next->get<std::string>()).second) break;
    params = json::object();
    params["cursor"] = *next;
  }
  co_return tools;
}

rt::Task<void> handshake(ServerPtr s, Clock::duration limit) {
  const json init = co_await request(s, "initialize", initialize_params(), limit);
  const bool has_version = init.is_object() && init.contains("protocolVersion") &&
                           init["protocolVersion"].is_string() && !init["protocolVersion"].get<std::string>().empty();
  if (!has_version) load_failed("initialize missing protocolVersion");
  co_await notify_initialized(s, limit);
  std::vector<McpTool> tools = co_await list_tools(s, limit);
  std::lock_guard lock(s->tools_mutex);
  s->tools = std::move(tools);
}

// ---- the process ----

rt::Task<void> drain_mcp_stderr(detail::Fd fd, std::shared_ptr<McpStderrTail> tail,
                                std::shared_ptr<std::atomic<bool>> ended) {
  auto sink = [tail](std::string_view chunk) { tail->append(chunk); };
  try {
    co_await detail::drain_pipe(std::move(fd), std::move(sink));
  } catch (const std::exception&) {
    // A failing read ends only the collection; the server itself carries on.
  }
  ended->store(true);
}

// The trimmed standard-error tail of a stopped process, once its pipe has ended (or a short
// while has passed: a process it started may still hold the pipe).
rt::Task<std::string> stderr_after_exit(ServerPtr s) {
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  while (!s->stderr_ended->load() && Clock::now() < until) co_await rt::sleep(std::chrono::milliseconds(5));
  co_return std::string(trim(s->stderr_tail->text()));
}

ServerPtr start_process(const McpServerConfig& config) {
  detail::SpawnedChild child;
  try {
    child = detail::spawn_child(config.command, config.args, config.env);
  } catch (const std::system_error& e) {
    load_failed("failed to start MCP process: " + os_error_text(e.code()));
  }
  auto s = std::make_shared<McpServerProcess>();
  s->name = config.name;
  s->pid = static_cast<std::uint32_t>(child.pid);
  s->child = std::make_unique<detail::ChildProcess>(child.pid, true);
  s->io.stdin_fd = std::move(child.stdin_fd);
  s->io.stdout_fd = std::move(child.stdout_fd);
  rt::spawn(drain_mcp_stderr(std::move(child.stderr_fd), s->stderr_tail, s->stderr_ended));
  return s;
}

// The next pause while polling a child for its exit: short at first, then at most 50 ms,
// never past `until`.
Clock::duration next_pause(Clock::duration& step, Clock::time_point until) {
  const Clock::duration pause = std::min(step, std::max(until - Clock::now(), Clock::duration::zero()));
  step = std::min<Clock::duration>(step * 2, std::chrono::milliseconds(50));
  return pause;
}

// Input closed (after any exchange in progress), a grace period to exit, then a kill; the
// child is reaped either way.
rt::Task<void> shutdown(ServerPtr s, Clock::duration grace) {
  {
    auto io_guard = co_await s->io_lock.lock();
    s->io.stdin_fd.reset();
  }
  auto process_guard = co_await s->process_lock.lock();
  if (!s->child) co_return;
  detail::ChildProcess& child = *s->child;
  const auto deadline = Clock::now() + grace;
  Clock::duration step = std::chrono::milliseconds(2);
  while (!child.try_wait()) {
    if (Clock::now() >= deadline) {
      child.kill();
      step = std::chrono::milliseconds(1);
      while (!child.try_wait()) co_await rt::sleep(next_pause(step, Clock::time_point::max()));
      log::info(kLogTarget, "MCP server killed after grace period", {{"server", s->name}});
      break;
    }
    co_await rt::sleep(next_pause(step, deadline));
  }
}

}  // namespace

struct McpClient::Impl {
  McpClientTiming timing;
  rt::Mutex op_lock;
  mutable std::mutex map_mutex;
  std::map<std::string, ServerPtr> servers;

  ServerPtr find(const std::string& name) const {
    std::lock_guard lock(map_mutex);
    const auto it = servers.find(name);
    return it == servers.end() ? nullptr : it->second;
  }
  ServerPtr take(const std::string& name) {
    std::lock_guard lock(map_mutex);
    const auto it = servers.find(name);
    if (it == servers.end()) return nullptr;
    ServerPtr s = std::move(it->second);
    servers.erase(it);
    return s;
  }
  void forget(const std::string& name, const ServerPtr& s) {
    std::lock_guard lock(map_mutex);
    if (const auto it = servers.find(name); it != servers.end() && it->second == s) servers.erase(it);
  }
  void insert(const std::string& name, ServerPtr s) {
    ServerPtr replaced;  // released outside the lock: dropping it may kill and reap a child
    std::lock_guard lock(map_mutex);
    replaced = std::exchange(servers[name], std::move(s));
  }
};

namespace {

rt::Task<McpServerStatus> load(std::shared_ptr<McpClient::Impl> impl, McpServerConfig config) {
  auto op_guard = co_await impl->op_lock.lock();
  if (ServerPtr old = impl->take(config.name)) co_await shutdown(old, impl->timing.stop_grace);
  ServerPtr s = start_process(config);
  log::info(kLogTarget, "MCP server process started",
            {{"server", config.name}, {"command", config.command}, {"pid", *s->pid}});
  std::exception_ptr failure;
  try {
    co_await handshake(s, impl->timing.request_timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await shutdown(s, impl->timing.stop_grace);
    // A server that will not start says why on its standard error (a usage text, a bad
    // option, a missing token): the log keeps it beside the failure, which stays as it was.
    const std::string why = co_await stderr_after_exit(s);
    if (!why.empty()) {
      std::string error;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
      }
      log::warn(kLogTarget, "MCP server failed to start", {{"server", config.name}, {"error", error}, {"stderr", why}});
    }
    std::rethrow_exception(failure);
  }
  impl->insert(config.name, s);
  co_return running_status(*s);
}

rt::Task<void> unload(std::shared_ptr<McpClient::Impl> impl, std::string name) {
  if (ServerPtr s = impl->take(name)) co_await shutdown(s, impl->timing.stop_grace);
}

rt::Task<json> call(std::shared_ptr<McpClient::Impl> impl, std::string server_name, std::string tool_name,
                    json arguments) {
  auto op_guard = co_await impl->op_lock.lock();
  ServerPtr s = impl->find(server_name);
  if (!s) throw Error("MCP_SERVER_NOT_LOADED: " + server_name);
  json params = json::object();
  params["arguments"] = arguments.is_null() ? json::object() : std::move(arguments);
  params["name"] = std::move(tool_name);
  json result = co_await request(s, "tools/call", std::move(params), impl->timing.request_timeout);
  if (s->tools_changed) {
    // The server announced other tools (while it answered, or earlier): they are read now, so
    // the next listing offers them. A failed read keeps the list it had.
    std::optional<std::string> failure;
    try {
      std::vector<McpTool> tools = co_await list_tools(s, impl->timing.request_timeout);
      std::lock_guard lock(s->tools_mutex);
      s->tools = std::move(tools);
    } catch (const Error& e) {
      failure = e.what();
    }
    if (failure) log::warn(kLogTarget, "MCP server tools could not be read again", {{"server", server_name}, {"error", *failure}});
  }
  if (result.is_object())
    if (const auto it = result.find("isError"); it != result.end() && it->is_boolean() && it->get<bool>())
      load_failed("tool returned isError");
  co_return result;
}

}  // namespace

McpClient::McpClient(McpClientTiming timing) : impl_(std::make_shared<Impl>()) {
  impl_->timing = timing;
  // A write to a server that has gone must fail with EPIPE instead of ending the daemon.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
}

McpClient::~McpClient() = default;

rt::Task<McpServerStatus> McpClient::load_server(McpServerConfig config) { return load(impl_, std::move(config)); }

rt::Task<void> McpClient::unload_server(std::string name) { return unload(impl_, std::move(name)); }

rt::Task<json> McpClient::call_tool(std::string server_name, std::string tool_name, json arguments) {
  return call(impl_, std::move(server_name), std::move(tool_name), std::move(arguments));
}

std::optional<McpServerStatus> McpClient::server_status(const std::string& name) const {
  ServerPtr s = impl_->find(name);
  if (!s) return std::nullopt;
  {
    auto process_guard = s->process_lock.try_lock();
    // Busy: a shutdown or another check holds the process; report what was last known.
    if (!process_guard) return running_status(*s);
    if (s->child && !s->child->try_wait()) return running_status(*s);
  }
  const std::string tail(trim(s->stderr_tail->text()));
  impl_->forget(name, s);
  McpServerStatus ended{{}, std::nullopt, s->pid, false};
  if (!tail.empty()) ended.last_error = tail;
  return ended;
}

McpServerRuntime mcp_server_runtime(const std::optional<McpServerStatus>& status) {
  McpServerRuntime out;
  if (!status) return out;
  out.running = status->running;
  if (status->pid) out.pid = *status->pid;
  out.last_error = status->last_error;
  for (const auto& t : status->tools) {
    json tool = json::object();
    tool["serverName"] = t.server_name;
    tool["toolName"] = t.tool_name;
    tool["description"] = t.description;
    tool["inputSchema"] = t.input_schema;
    out.tools.push_back(std::move(tool));
  }
  return out;
}

}  // namespace vq::mcp
