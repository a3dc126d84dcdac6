#include "common/process/proc_stat.hpp"

#include <fstream>
#include <iterator>

namespace vq::process {

std::string proc_stat_after_name(std::string_view which) {
  std::ifstream in("/proc/" + std::string(which) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return "";
  return text.substr(close + 2);
}

}  // namespace vq::process
