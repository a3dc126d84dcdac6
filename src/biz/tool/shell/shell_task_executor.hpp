#pragma once
// Background shell tasks ("@velquine.core:shell", executor "shell"): the command runs under a
// process supervisor, sandboxed, and every step decides from the files in the task folder
// alone (command.txt, the process receipt, the exit receipt, the logs). So a command is never
// run twice, and after a restart a finished, running, never-started or unprovable command is
// told apart; what cannot be proven is reported Unknown, never retried.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "biz/tasks/task_runtime.hpp"
#include "client/process/process_supervisor.hpp"
#include "domain/tool/tool_limits.hpp"

namespace vq::tool::shell {

// The PATH of a supervised command: the daemon's own entries, then the usual tool folders that
// exist and are not listed yet. An unset or empty PATH contributes no entry at all: an empty
// entry would make the shell search the command's working directory.
std::string supervised_path_env();

class ShellTaskExecutor final : public tasks::TaskExecutor {
 public:
  ShellTaskExecutor(std::shared_ptr<const process::SupervisedProcessHost> host, std::filesystem::path data_root,
                    std::shared_ptr<const ToolLimits> limits);

  std::string executor_id() const override { return "shell"; }
  std::vector<std::string> tool_ids() const override { return {"@velquine.core:shell"}; }
  rt::Task<tasks::TaskStep> start(tasks::TaskRecord record) override;
  rt::Task<tasks::TaskStep> poll(tasks::TaskRecord record) override;
  rt::Task<tasks::TaskStep> on_deadline(tasks::TaskRecord record) override;
  rt::Task<tasks::TaskStep> resume(tasks::TaskRecord record) override;

  enum class Operation { start, poll, deadline };
  // One operation, blocking (the asynchronous ones run it on the blocking pool).
  tasks::TaskStep step(const tasks::TaskRecord& record, Operation op) const;

 private:
  std::shared_ptr<const process::SupervisedProcessHost> host_;
  std::filesystem::path data_root_;
  std::shared_ptr<const ToolLimits> limits_;
};

}  // namespace vq::tool::shell
