#include "common/fs/json_file.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/json/writer.hpp"

namespace vq {

void write_json_file_atomically(const std::filesystem::path& target, const nlohmann::json& value) {
  std::string text;
  try {
    text = json::dump(value, 2);
  } catch (const std::exception& e) {
    throw Error("failed to encode " + target.string() + ": " + e.what());
  }
  // json.tmp temporary, the umask's default mode, the folder's mode untouched, and the
  // temporary named in write failures.
  const AtomicWriteOptions options{TempNaming::json_tmp, std::nullopt, std::nullopt, true};
  atomic_write_file(target, text, options);
}

}  // namespace vq
