#include "common/process/proc_stat.hpp"

#include "common/fs/read_file.hpp"

namespace vq::process {

std::string proc_stat_after_name(std::string_view which) {
  std::error_code ec;
  const std::string text =
      read_file("/proc/" + std::string(which) + "/stat", ec, kProcFileBound, Links::follow).value_or("");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return "";
  return text.substr(close + 2);
}

}  // namespace vq::process
