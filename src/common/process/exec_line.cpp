#include "common/process/exec_line.hpp"

#include <cerrno>

extern char** environ;

namespace vq::process {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void require_exec_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw SpawnError(EINVAL, std::generic_category(), "spawn");
}

ExecLine::ExecLine(std::string path, std::vector<std::string> argv, std::vector<std::string> environment,
                   std::string working_dir)
    : path_(std::move(path)), argv_(std::move(argv)), env_(std::move(environment)), working_dir_(std::move(working_dir)) {
  require_exec_text(path_);
  require_exec_text(working_dir_);
  for (const auto& a : argv_) require_exec_text(a);
  for (const auto& e : env_) require_exec_text(e);
  argv_ptrs_ = pointers(argv_);
  env_ptrs_ = pointers(env_);
}

std::vector<std::string> own_environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace vq::process
