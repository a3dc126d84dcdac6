#pragma once
// A data directory whose text model is a provider driver of an installed extension, its
// inference tool a shell script: black-box chat tests steer what the "model" answers (and how
// long it takes) through that script. The script reads and drops its arguments first.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/text_files.hpp"

namespace vq::test {

inline constexpr const char* kCommandDriverProtocol = "openai-chat";

// `script` runs after the arguments were read; it prints one driver frame, for example
// printf '%s' '{"type":"finish","data":"stop"}'.
inline void write_command_driver_data_dir(const std::filesystem::path& data_dir, const std::string& script) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  const fs::path ext = data_dir / "plugin" / "files" / "@acme.echo-llm";
  const json manifest{
      {"id", "@acme/echo-llm"},
      {"name", "Echo LLM"},
      {"version", "1.0.0"},
      {"tools", json::array({json{{"id", "infer"}, {"name", "Infer"}, {"type", "cli"}, {"command", "infer.sh"}}})},
      {"providerDrivers", json::array({json{{"id", "echo-driver"},
                                            {"driverKey", "echo-driver"},
                                            {"name", "Echo"},
                                            {"defaultProtocols", json::array({kCommandDriverProtocol})},
                                            {"inferTool", "infer"}}})}};
  write_text(ext / "manifest.json", manifest.dump());
  write_text(ext / "infer.sh", "#!/bin/sh\ncat >/dev/null\n" + script + "\n");
  fs::permissions(ext / "infer.sh", fs::perms::owner_all);

  const json providers{
      {"providers", json::array({json{{"id", "echo-inst"},
                                      {"name", "echo-inst"},
                                      {"enabled", true},
                                      {"driverKey", "echo-driver"},
                                      {"accounts", json::array({json{{"id", "acc-1"}, {"key", "sk-test"}, {"enabled", true}}})}}})}};
  write_text(data_dir / "plugin" / "datas" / "@velquine.core" / "config.json", providers.dump());
  const json models{{"categories",
                     {{"text",
                       {{"defaultPrimary",
                         {{"providerInstanceId", "echo-inst"}, {"modelId", "echo-1"}, {"wireProtocol", kCommandDriverProtocol}}}}}}}};
  write_text(data_dir / "core" / "models.json", models.dump());
}

}  // namespace vq::test
