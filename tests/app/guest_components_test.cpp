// The WebAssembly components committed in the repository (the sample plugin, the
// bundled provider drivers, the runtime's test guests) must have been built from
// the sources beside them: each carries the hash of its sources, recorded by
// scripts/build-guests.sh. A change to a guest's sources without a rebuild, or a
// component rebuilt from other sources, fails here, so the build needs no guest
// toolchain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/util/digest.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/extension/network_permissions.hpp"
#include "domain/extension/package_id.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

namespace fs = std::filesystem;
const fs::path kRoot = vq::test::source_dir();

struct GuestEntry {
  std::string name;     // folder under guests/
  std::string package;  // cargo package
  std::string output;   // committed component, relative to the repository root
};

std::vector<GuestEntry> guest_entries() {
  std::vector<GuestEntry> out;
  std::istringstream in(test::read_text(kRoot / "guests" / "outputs.txt"));
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    GuestEntry e;
    fields >> e.name >> e.package >> e.output;
    out.push_back(e);
  }
  return out;
}

void add_files(const fs::path& dir, std::vector<std::string>& rel, const std::string& skip = {}) {
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / dir)) {
    if (!entry.is_regular_file()) continue;
    std::string p = entry.path().lexically_relative(kRoot).generic_string();
    if (p != skip) rel.push_back(std::move(p));
  }
}

// The rule of scripts/build-guests.sh: the guest's folder (without SOURCE_HASH), the
// workspace manifest and lock file and the plugin interface, sorted by relative path;
// SHA-256 over path, NUL, decimal length, NUL, contents for each file.
std::string source_hash(const std::string& name) {
  std::vector<std::string> rel;
  add_files(fs::path("guests") / name, rel, "guests/" + name + "/SOURCE_HASH");
  add_files("libs/velquine-plugin-wit", rel);
  rel.emplace_back("guests/Cargo.toml");
  rel.emplace_back("guests/Cargo.lock");
  std::sort(rel.begin(), rel.end());
  std::string all;
  for (const auto& p : rel) {
    const std::string content = test::read_text(kRoot / p);
    all += p;
    all.push_back('\0');
    all += std::to_string(content.size());
    all.push_back('\0');
    all += content;
  }
  return sha256_hex(all);
}

std::optional<std::uint64_t> read_leb128(const std::string& bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int shift = 0; pos < bytes.size() && shift < 64; shift += 7) {
    const auto b = static_cast<std::uint8_t>(bytes[pos++]);
    value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// The payload of the top-level custom section `name` of a component binary.
std::optional<std::string> custom_section(const std::string& bytes, std::string_view name) {
  // "\0asm", version 0x0d 0x00, layer 0x01 0x00 (a component, not a core module).
  if (bytes.size() < 8 || bytes.compare(0, 8, std::string("\0asm\x0d\x00\x01\x00", 8)) != 0) return std::nullopt;
  std::size_t pos = 8;
  while (pos < bytes.size()) {
    const auto id = static_cast<std::uint8_t>(bytes[pos++]);
    const auto size = read_leb128(bytes, pos);
    if (!size || *size > bytes.size() - pos) return std::nullopt;
    const std::size_t end = pos + *size;
    if (id == 0) {
      std::size_t p = pos;
      const auto name_len = read_leb128(bytes, p);
      if (name_len && *name_len <= end - p && bytes.compare(p, *name_len, name) == 0 && *name_len == name.size()) {
        return bytes.substr(p + *name_len, end - p - *name_len);
      }
    }
    pos = end;
  }
  return std::nullopt;
}

std::string trim(std::string s) {
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

TEST(GuestComponents, EveryCommittedComponentMatchesItsSources) {
  const auto entries = guest_entries();
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    const std::string current = source_hash(e.name);
    EXPECT_EQ(trim(test::read_text(kRoot / "guests" / e.name / "SOURCE_HASH")), current)
        << "guests/" << e.name << " changed since it was built: run scripts/build-guests.sh";
    const std::string wasm = test::read_text(kRoot / e.output);
    ASSERT_FALSE(wasm.empty()) << e.output << " is missing";
    EXPECT_EQ(custom_section(wasm, "velquine-source-hash"), std::optional<std::string>(current))
        << e.output << " was not built from the current sources of guests/" << e.name;
  }
}

// Black box: smoke mode without --plugin, run from a folder next to the repository's plugins
// folder, finds the committed sample plugin at its default path.
TEST(GuestComponents, SmokeModeFindsTheCommittedSamplePluginAtItsDefaultPath) {
  test::ScratchDir scratch;
  fs::create_directory_symlink(kRoot / "plugins", scratch.path() / "plugins");
  const fs::path cwd = scratch.path() / "run";
  fs::create_directory(cwd);
  test::DaemonProcess daemon({{"--smoke", "--port", "0", "--data-dir", (scratch.path() / "data").string()},
                              {{"HOME", scratch.path().string()}},
                              cwd});
  ASSERT_EQ(daemon.wait_exit(), 0) << daemon.err();
  const auto report = nlohmann::json::parse(test::read_text(cwd / "target" / "p3-plugin-smoke.json"));
  EXPECT_EQ(report.at("plugin_invoke").at("wasm_path"),
            "../plugins/sample/target/wasm32-wasip3/release/velquine_plugin_sample.wasm");
  EXPECT_EQ(report.at("plugin_invoke").at("plugin_name"), "velquine-plugin-sample");
}

// The bundled provider driver is a package folder as installation expects it: named by its
// canonical package id, a manifest that passes the bundle checks, and driver operations
// naming wasm tools of the package whose component is in the folder.
TEST(GuestComponents, BundledOpenAiCompatibleDriverIsAnInstallablePackage) {
  const fs::path folder = kRoot / "plugins" / "extensions" / "@velquine.openai-compatible";
  const auto document = extension::parse_manifest_document(test::read_text(folder / "manifest.json"));
  const auto manifest = extension::manifest_from_value(document);
  EXPECT_EQ(folder.filename().string(), extension::canonical_package_id(manifest.id));
  ASSERT_EQ(manifest.provider_drivers.size(), 1u);
  const auto& driver = manifest.provider_drivers[0];
  EXPECT_EQ(driver.default_protocols, std::vector<std::string>{"openai-compatible"});
  for (const auto& reference : {driver.infer_tool, driver.discover_tool}) {
    ASSERT_TRUE(reference.has_value());
    const auto tool = std::find_if(manifest.tools.begin(), manifest.tools.end(), [&](const extension::ToolSpec& t) {
      return extension::qualify_tool_id(manifest.id, t.id) == *reference;
    });
    ASSERT_NE(tool, manifest.tools.end()) << *reference;
    const auto* wasm = std::get_if<extension::WasmToolKind>(&tool->kind);
    ASSERT_NE(wasm, nullptr) << *reference;
    EXPECT_TRUE(fs::is_regular_file(folder / wasm->module_path)) << wasm->module_path;
  }
  // A user may point the driver at a local server on any port or at a hosted API.
  ASSERT_TRUE(manifest.permissions.has_value());
  const auto network = extension::read_network_permissions(manifest.permissions->at("network"));
  ASSERT_TRUE(std::holds_alternative<extension::NetworkPermissions>(network));
  const auto& allowed = std::get<extension::NetworkPermissions>(network);
  for (const char* url : {"http://127.0.0.1:41234/v1/chat/completions", "http://localhost:11434/v1/models",
                          "http://[::1]:8000/v1/models", "https://api.openai.com/v1/chat/completions",
                          "https://api.deepseek.com/chat/completions", "https://openrouter.ai/api/v1/models"}) {
    EXPECT_TRUE(extension::network_allows_url(allowed, url)) << url;
  }
}

}  // namespace
}  // namespace vq::app
