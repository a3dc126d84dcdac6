#pragma once
// Black-box chat tests over the bundled OpenAI-compatible driver: the driver installed in a data
// directory, a provider instance on a scripted service as the text default, and authenticated JSON
// calls; waiting for a turn's stored answer comes with support/chat_answer.hpp.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/chat_answer.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/text_files.hpp"

namespace vq::test {

// The name the bundled driver gives the model for a tool id ("@a.b:c" → "_at_a_dot_b_colon_c").
inline std::string wire_name(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '@') out += "_at_";
    else if (c == '.') out += "_dot_";
    else if (c == ':') out += "_colon_";
    else out += c;
  }
  return out;
}

// A model's call of tool.search with `arguments`, and of tool.invoke running `tool` with
// `arguments`, as the bundled driver names them: turns offer the core catalogue only, and every
// other tool is found and run through these two.
inline FakeToolCall tool_search_call(std::string id, const nlohmann::json& arguments) {
  return FakeToolCall{std::move(id), "_velquine_core_tool_search", {arguments.dump()}};
}
inline FakeToolCall tool_invoke_call(std::string id, std::string_view tool, const nlohmann::json& arguments) {
  return FakeToolCall{std::move(id), "_velquine_core_tool_invoke",
                      {nlohmann::json{{"toolName", tool}, {"arguments", arguments}}.dump()}};
}

// POST of a JSON body with the token as a bearer header.
inline HttpAnswer post_json(std::uint16_t port, const std::string& token, const std::string& target,
                            const nlohmann::json& body) {
  return http_call(port, {"POST", target,
                          {{"content-type", "application/json"}, {"authorization", "Bearer " + token}}, body.dump()});
}

// Copies the bundled driver package into the data directory's installed extensions.
inline void install_bundled_openai_driver(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path bundled = fs::path(vq::test::source_dir()) / "plugins" / "extensions" / "@velquine.openai-compatible";
  const fs::path installed = data_dir / "plugin" / "files" / "@velquine.openai-compatible";
  fs::create_directories(installed);
  fs::copy(bundled, installed, fs::copy_options::recursive);
}

// The driver installed, provider "local-llm" on `base_url` with key "sk-test", and its model
// "fake-model" as the text default.
inline void write_openai_driver_data_dir(const std::filesystem::path& data_dir, const std::string& base_url) {
  using nlohmann::json;
  install_bundled_openai_driver(data_dir);
  const json providers{
      {"providers", json::array({json{{"id", "local-llm"},
                                      {"name", "local-llm"},
                                      {"enabled", true},
                                      {"driverKey", "openai-compatible"},
                                      {"baseUrl", base_url},
                                      {"accounts", json::array({json{{"id", "acc-1"}, {"key", "sk-test"}, {"enabled", true}}})}}})}};
  write_text(data_dir / "plugin" / "datas" / "@velquine.core" / "config.json", providers.dump());
  const json models{{"categories",
                     {{"text",
                       {{"defaultPrimary",
                         {{"providerInstanceId", "local-llm"}, {"modelId", "fake-model"}, {"wireProtocol", "openai-compatible"}}}}}}}};
  write_text(data_dir / "core" / "models.json", models.dump());
}

}  // namespace vq::test
