#pragma once
// Interactive terminal sessions: a shell command on a real pseudo-terminal (its child leads a
// session of its own with the terminal as controlling terminal), one reader thread feeding a
// bounded screen and log, and later calls that type into it, resize, signal and poll it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/process/sandbox.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/tool/tool_output.hpp"

namespace vq::tasks {
class TaskStore;
}

namespace vq::tool::shell {

struct PtyStart {
  std::string command;                 // as given, untrimmed
  std::filesystem::path cwd;           // resolved
  // The command line in the workspace's sandbox (built with a terminal kept, before any task
  // is recorded: a sandbox that cannot be built leaves nothing behind).
  process::SandboxedCommand sandboxed;
  std::string path_env;
  std::string task_id;
  bool has_task_context = false;  // whether the starting call had one (later calls must match)
  // The store of the session's task record, when it has one: the reader records the exit there
  // as soon as the program ends, polled or not.
  std::shared_ptr<tasks::TaskStore> records;
};

// Starts the session, waits for the first prompt or yield_ms, answers with its snapshot.
rt::Task<ToolOutput> start_interactive_session(PtyStart start, nlohmann::json arguments);
// A call with "taskId" naming a session: input, keys, resize, signal, then a wait and the snapshot.
// Only a session started with the same kind of context (with or without a task context) answers.
rt::Task<ToolOutput> continue_interactive_session(std::string task_id, nlohmann::json arguments,
                                                  bool has_task_context);
bool interactive_session_exists(const std::string& task_id);
// A task waiting on a session: ends when its process exits; for `until` "output" when its
// output has grown; otherwise when it waits for input after 300 ms without output; at the
// latest after `timeout_ms` (sampled every 50 ms). Answers its snapshot, leaving the session
// registered; none for an unknown id.
rt::Task<std::optional<nlohmann::json>> watch_interactive_session(std::string task_id, std::string until,
                                                                  std::uint64_t timeout_ms);
// Kills every live session's process group and reaps it (daemon shutdown). Returns the count.
std::size_t kill_interactive_sessions();

}  // namespace vq::tool::shell
