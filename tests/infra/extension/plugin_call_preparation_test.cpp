#include "infra/extension/plugin_call_preparation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/json/writer.hpp"
#include "common/util/base64.hpp"
#include "infra/extension/plugin_tool_command.hpp"
#include "infra/extension/plugin_tool_runtime.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CallPreparation : public ::testing::Test {
 protected:
  std::shared_ptr<PluginToolRuntime> tool(const std::string& extension_id, std::optional<std::string> entry = {},
                                          json network = nullptr) const {
    ToolSpec spec;
    spec.id = "run";
    spec.name = "Run";
    spec.kind = WasmToolKind{"tool.wasm", std::move(entry)};
    return PluginToolRuntime::from_declaration(extension_id, spec, dir_ / "ext", dir_ / "data", std::move(network),
                                               std::make_shared<UnavailablePluginRuntime>(), nullptr);
  }
  PluginInvocation prepare(const json& arguments, const std::string& id = "@org/tool") const {
    return build_plugin_invocation(*tool(id), arguments);
  }
  static json input_of(const PluginInvocation& invocation) { return json::parse(invocation.input); }

  test::ScratchDir dir_;
};

TEST_F(CallPreparation, CredentialBaseUrlAndProxyAreTakenOutOfTheArguments) {
  const auto p = prepare(json{{"_velquineCredential", "  "},
                              {"apiKey", " sk-1 "},
                              {"api_key", "other"},
                              {"_velquineAllowedBaseUrl", "https://a.example"},
                              {"baseUrl", "https://b.example"},
                              {"_velquineProxy", "http://proxy:1"},
                              {"proxy", "http://p:2"},
                              {"_velquineAnything", 1},
                              {"q", "x"}});
  EXPECT_EQ(p.credential, "sk-1");
  EXPECT_EQ(p.allowed_base_url, "https://a.example");
  EXPECT_EQ(p.provider_proxy, "http://proxy:1");
  EXPECT_EQ(input_of(p), (json{{"baseUrl", "https://b.example"}, {"proxy", "http://p:2"}, {"q", "x"},
                               {"hasCredential", true}}));

  const auto kept = prepare(json{{"hasCredential", "as given"}});
  EXPECT_EQ(kept.credential, std::nullopt);
  EXPECT_EQ(input_of(kept), (json{{"hasCredential", "as given"}}));
  EXPECT_EQ(input_of(prepare(json::object())), (json{{"hasCredential", false}}));

  for (const json& not_an_object : {json::array({1, 2}), json("text")}) {
    const auto p2 = prepare(not_an_object);
    EXPECT_EQ(input_of(p2), not_an_object);
    EXPECT_EQ(p2.credential, std::nullopt);
  }
}

// A member the caller wrote beforehand (a turn's tool list) reaches the guest as the text the
// whole arguments would have been written as.
TEST_F(CallPreparation, WrittenMembersReachTheGuestAsTheSameText) {
  const json tools = json::array({{{"description", "找 \"x\""}, {"name", "s"}, {"parametersSchema", {{"n", 1e300}}}}});
  json plain = {{"_velquineCredential", "sk-1"}, {"messages", json::array()}, {"options", {{"tools", tools}}}};
  json written = plain;
  written["options"]["tools"] = vq::json::prewritten(tools.dump());
  const auto p = prepare(written);
  EXPECT_EQ(p.input, prepare(plain).input);
  EXPECT_EQ(input_of(p)["options"]["tools"], tools);
  EXPECT_EQ(p.credential, "sk-1");
}

TEST_F(CallPreparation, MediaReferencesBecomeNumberedHandles) {
  const std::string png = "data:image/png;base64," + base64_encode("png-bytes");
  const std::string svg = "data:image/svg+xml;BASE64, " + base64_encode("<svg/>").substr(0, 6) + "\n" +
                          base64_encode("<svg/>").substr(6);
  test::write_text(dir_ / "photo.JPG", "jpeg-bytes");
  const std::string photo = (dir_ / "photo.JPG").string();
  const json arguments = {
      {"input",
       {{"references", {png, png}},
        {"images", {{{"url", svg}}, {{"url", "https://example.com/x.png"}}, {{"path", photo}}}},
        {"firstFrame", "data:text/plain,not-base64"},
        {"lastFrame", png}}}};
  // Files count as the call's resolver finds them; this one takes the name as it is.
  const auto p = build_plugin_invocation(
      *tool("@org/tool")->with_media_files([](std::string_view named) { return fs::path(std::string(named)); }),
      arguments);
  const json input = input_of(p);
  EXPECT_EQ(input["input"]["references"], (json{"media://0", "media://0"}));
  EXPECT_EQ(input["input"]["lastFrame"], "media://0");
  EXPECT_EQ(input["input"]["firstFrame"], "data:text/plain,not-base64");
  EXPECT_EQ(input["input"]["images"][0]["url"], "media://1");
  EXPECT_EQ(input["input"]["images"][1]["url"], "https://example.com/x.png");
  EXPECT_EQ(input["input"]["images"][2]["path"], "media://2");
  EXPECT_EQ(input["mediaHandles"], (json{{{"handle", "media://0"}, {"mimeType", "image/png"}, {"fileName", "media-0.png"}},
                                         {{"handle", "media://1"}, {"mimeType", "image/svg+xml"}, {"fileName", "media-1.bin"}},
                                         {{"handle", "media://2"}, {"mimeType", "image/jpeg"}, {"fileName", "photo.JPG"}}}));
  ASSERT_EQ(p.media_handles.size(), 3u);
  EXPECT_EQ(p.media_handles[0].content, (std::variant<std::string, fs::path>(std::string("png-bytes"))));
  EXPECT_EQ(p.media_handles[1].content, (std::variant<std::string, fs::path>(std::string("<svg/>"))));
  EXPECT_EQ(p.media_handles[2].content, (std::variant<std::string, fs::path>(fs::path(photo))));
}

TEST_F(CallPreparation, TheGuestGetsItsEnvironmentConfigFolderAndEntryFunction) {
  const auto p = build_plugin_invocation(
      *tool("@org/tool", " go ", json{{"network", {{"allow_outbound", true}}}}), json{{"q", 1}});
  const fs::path config = extension_config_dir(dir_ / "data", "@org/tool");
  EXPECT_TRUE(fs::is_directory(config));
  EXPECT_EQ(p.writable_dir, config);
  EXPECT_EQ(p.env, (std::map<std::string, std::string>{{"VELQUINE_EXTENSION_CONFIG_DIR", "."},
                                                       {"VELQUINE_EXTENSION_DIR", (dir_ / "ext").string()},
                                                       {"VELQUINE_PLUGIN_ID", "@org/tool"}}));
  EXPECT_EQ(input_of(p)["_entry_func"], "go");
  EXPECT_EQ(p.entry_func, std::nullopt);  // the runtime has nothing left to add to the input
  EXPECT_EQ(p.wasm_path, dir_ / "ext" / "tool.wasm");
  EXPECT_EQ(p.permissions, (json{{"network", {{"allow_outbound", true}}}}));
  EXPECT_EQ(prepare(json::object()).permissions, std::nullopt);

  // A config folder that cannot be created is left out with its variable.
  test::write_text(extension_config_dir(dir_ / "data", "@org/other"), "a file where a folder belongs");
  const auto without = prepare(json::object(), "@org/other");
  EXPECT_EQ(without.writable_dir, std::nullopt);
  EXPECT_EQ(without.env.count("VELQUINE_EXTENSION_CONFIG_DIR"), 0u);
}

TEST_F(CallPreparation, OnlyTheCorePackageReadsTheUsersCodexFolder) {
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  EXPECT_TRUE(prepare(json::object(), "@velquine/core").read_only_dirs.empty());  // no .codex yet
  fs::create_directories(dir_ / ".codex");
  EXPECT_EQ(prepare(json::object(), "@velquine/core").read_only_dirs,
            (std::vector<ReadOnlyDir>{{"codex", dir_ / ".codex"}}));
  EXPECT_TRUE(prepare(json::object(), "@org/tool").read_only_dirs.empty());
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace vq::extension
