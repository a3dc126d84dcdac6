#include "common/fs/read_file.hpp"
#include "infra/file_settings_repository/settings_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/json/node.hpp"
#include "common/json/writer.hpp"
#include "common/util/unicode.hpp"

namespace vq::settings_files {

namespace fs = std::filesystem;

nlohmann::json parse_json(std::string_view text) {
  try {
    return json::parse_value(text);
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
}

std::optional<nlohmann::json> read_json_lenient(const fs::path& path) {
  std::error_code ec;
  auto bytes = vq::read_file(path, ec, kConfigReadBound, Links::follow);
  if (!bytes) return std::nullopt;
  try {
    return json::parse_value(*bytes);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
std::string encode(const fs::path& path, const nlohmann::json& value) {
  try {
    return json::dump(value, 2);
  } catch (const std::exception& e) {
    throw Error("failed to encode " + path.string() + ": " + e.what());
  }
}
}  // namespace

void write_json_file(const fs::path& path, const nlohmann::json& value) {
  atomic_write_file(path, encode(path, value), AtomicWriteOptions::settings());
}

void write_storage_json(const fs::path& path, const nlohmann::json& value) {
  std::string text = encode(path, value);
  atomic_write_file(path, text, AtomicWriteOptions::storage());
}

std::string trimmed_string(const nlohmann::json& value) {
  if (!value.is_string()) return {};
  return std::string(vq::trim(value.get_ref<const std::string&>()));
}

}  // namespace vq::settings_files
