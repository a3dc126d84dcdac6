#include "domain/team/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/node.hpp"
#include "common/util/os_error.hpp"

namespace vq::team {
namespace fs = std::filesystem;

std::string read_text_file(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  auto text = read_file(path, ec, limit, Links::follow);
  if (!text) throw Error("failed to read " + path.string() + ": " + os_error_text(ec));
  return std::move(*text);
}

nlohmann::json parse_json_file_text(const fs::path& path, const std::string& text) {
  try {
    return json::parse_value(text);
  } catch (const json::Error& e) {
    throw Error("failed to parse " + path.string() + ": " + e.what());
  }
}

void write_json_file_atomic(const fs::path& path, const nlohmann::json& value) {
  atomic_write_file(path, value.dump(2));
}

}  // namespace vq::team
