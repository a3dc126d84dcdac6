// Black box: the whole life of an extension from a registry. A loopback registry offers a
// package archive built here; the daemon lists it in the catalogue, previews and installs it
// (its tool and skill then listed, over REST and Connect, and its tool run directly), a conversation through the bundled OpenAI-compatible
// driver runs the package's command tool, a newer version from the registry replaces it, and
// removal takes it out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/util/digest.hpp"
#include "infra/extension/test_bundles.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "lifecycle-token";

test::HttpAnswer call(std::uint16_t port, const std::string& method, const std::string& path, const json& body,
                      bool with_token = true) {
  std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
  if (with_token) headers.emplace_back("authorization", std::string("Bearer ") + kToken);
  return test::http_call(port, {method, path, headers, body.is_null() ? "" : body.dump()});
}

json parsed(const test::HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// The package archive of @acme/tools at `version`: a command tool that echoes its input
// and one skill.
std::string package_archive(const std::string& version) {
  const json manifest{
      {"id", "@acme/tools"},
      {"name", "Acme tools"},
      {"version", version},
      {"description", "Tools for the life-cycle test"},
      {"tools", json::array({json{{"id", "echo"},
                                  {"name", "Echo"},
                                  {"description", "Echoes its input"},
                                  {"type", "cli"},
                                  {"command", "cat"}}})},
      {"skills", json::array({json{{"id", "greeting"}, {"name", "Greeting"}, {"prompt_template", "Say hello."}}})},
      {"renderers", json::array({json{{"id", "panel"},
                                      {"title", "Panel"},
                                      {"surface", "sandbox-frame"},
                                      {"placements", {"sidebar"}},
                                      {"entry", "ui/index.html"},
                                      {"allowedTools", {"@acme/tools/echo", "@velquine.core:task.list"}}}})}};
  return test::package_targz("acme-tools", {{"manifest.json", manifest.dump()},
                                            {"VERSION", version},
                                            {"ui/index.html", "<p>panel " + version + "</p>"}});
}

json find_by_id(const json& list, const std::string& id) {
  if (list.is_array())
    for (const json& e : list)
      if (e.value("id", "") == id) return e;
  return nullptr;
}

TEST(ExtensionLifecycle, InstallRunUpgradeRemove) {
  test::LoopbackHttpServer registry;
  std::map<std::string, std::string> archives{{"1.0.0", package_archive("1.0.0")}, {"1.1.0", package_archive("1.1.0")}};
  std::string offered = "1.0.0";
  std::mutex offered_mu;
  registry.on("/index.json", [&](const test::RecordedRequest&) {
    std::lock_guard lock(offered_mu);
    const json index{{"schemaVersion", 1},
                     {"packages", json::array({json{{"id", "@acme/tools"},
                                                     {"name", "Acme tools"},
                                                     {"version", offered},
                                                     {"description", "Über-Werkzeug für ÄRGER in the life-cycle test"},
                                                     {"archiveUrl", registry.url("/acme-tools-" + offered + ".tar.gz")},
                                                     {"sha256", sha256_hex(archives[offered])},
                                                     {"size", archives[offered].size()}}})}};
    return test::ScriptedResponse{200, {{"content-type", "application/json"}}, index.dump()};
  });
  for (const auto& [version, bytes] : archives) registry.on("/acme-tools-" + version + ".tar.gz", test::ScriptedResponse{200, {}, bytes});

  test::FakeOpenAiServer model;
  // The model finds the package's tool and runs it through tool.invoke (its arguments streamed in
  // pieces).
  model.push_answer(test::FakeChatAnswer::calling(
      {test::tool_search_call("call_0", {{"packageId", "@acme.tools"}}),
       {"call_1", "_velquine_core_tool_invoke", {"{\"toolName\":\"@acme.tools:echo\",", "\"arguments\":{\"text\":", "\"ping\"}}"}}}));
  model.push_answer(test::FakeChatAnswer::streamed_text({"done"}));

  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  // A local skill the user keeps beside the packages.
  fs::create_directories(dir.path() / ".agents" / "skills" / "my-notes");
  std::ofstream(dir.path() / ".agents" / "skills" / "my-notes" / "SKILL.md")
      << "---\nname: my-notes\ndescription: Notes kept by hand\n---\nWrite notes.\n";
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken},
                               {"HOME", dir.path().string()},
                               {"VELQUINE_EXTENSION_REGISTRY_URL", registry.url("/index.json")}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  // The catalogue needs the token and shows the registry's package.
  EXPECT_EQ(call(port, "GET", "/api/v1/extensions/bundles/list", nullptr, false).status, 401u);
  const json catalogue = parsed(call(port, "GET", "/api/v1/plugins/market?search=LIFE-CYCLE", nullptr));
  const json offered_entry = find_by_id(catalogue, "@acme.tools");
  ASSERT_TRUE(offered_entry.is_object()) << catalogue.dump();
  // The search text and the texts searched are lower-cased in full, letters outside ASCII too.
  for (const char* q : {"%C3%BCber", "%C3%A4rger", "WERKZEUG", "F%C3%9CR"})
    EXPECT_TRUE(find_by_id(parsed(call(port, "GET", std::string("/api/v1/extensions/bundles/list?q=") + q, nullptr)),
                           "@acme.tools")
                    .is_object())
        << q;
  EXPECT_FALSE(find_by_id(parsed(call(port, "GET", "/api/v1/extensions/bundles/list?q=%C3%BCberall", nullptr)),
                          "@acme.tools")
                   .is_object());
  EXPECT_EQ(offered_entry["installed"], false);
  EXPECT_EQ(offered_entry["remoteArchiveUrl"], registry.url("/acme-tools-1.0.0.tar.gz"));

  // Preview, then install what was previewed.
  auto install = [&](const std::string& version) {
    const json preview = parsed(call(port, "POST", "/api/v1/extensions/bundles/preview", json{{"source", "@acme/tools"}}));
    EXPECT_EQ(preview.value("version", ""), version) << preview.dump();
    const auto installed = call(port, "POST", "/api/v1/extensions/bundles/install",
                                json{{"previewId", preview.value("previewId", "")},
                                     {"manifestDigest", preview.value("manifestDigest", "")}});
    EXPECT_EQ(installed.status, 200u) << installed.body;
    return parsed(installed);
  };
  const json first = install("1.0.0");
  EXPECT_EQ(first["coordinate"], "@acme/tools@1.0.0");
  EXPECT_EQ(first["loaded"], true);

  const json listed = find_by_id(parsed(call(port, "GET", "/api/v1/extensions", nullptr)), "@acme/tools");
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["isActive"], true);
  EXPECT_EQ(listed["loadedTools"], json::array({"@acme.tools:echo"}));
  EXPECT_THAT(listed["loadedSkills"].dump(), ::testing::HasSubstr("greeting"));

  // Over Connect: the package's tool is listed and runs directly, its skill and the local one
  // have their details, and the local skill is listed.
  auto host = [&](const std::string& method, const json& body) {
    return call(port, "POST", "/velquine.v1.HostService/" + method, body);
  };
  const auto tools = host("ListTools", json::object());
  ASSERT_EQ(tools.status, 200u) << tools.body;
  std::string tool_names;
  const json tool_list = parsed(tools);
  for (const json& t : tool_list["tools"]) tool_names += t.value("name", "") + " ";
  EXPECT_THAT(tool_names, ::testing::HasSubstr("@acme.tools:echo "));
  EXPECT_THAT(tool_names, ::testing::HasSubstr("@velquine.core:openui.read "));
  const auto ran = host("RunTool", json{{"tool", "@acme.tools:echo"}, {"arguments", {{"text", "direct"}}}});
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(parsed(ran)["success"], true) << ran.body;
  EXPECT_THAT(parsed(ran)["outputJson"].get<std::string>(), ::testing::HasSubstr("direct"));
  // A paid media job is never submitted outside a session's turn.
  const auto media = host("RunTool", json{{"tool", "@velquine.core:image.generate"}, {"arguments", {{"prompt", "x"}}}});
  EXPECT_EQ(media.status, 200u) << media.body;
  EXPECT_EQ(parsed(media)["errorMessage"],
            "[UNAUTHENTICATED] tool requires a trusted session; direct tool RPC cannot submit");
  // The three-segment RPC runs it the same way.
  const auto rpc_run = call(port, "POST", "/api/rpc/tool/execution/run",
                            json{{"tool", "@acme.tools:echo"}, {"arguments", {{"text", "through rpc"}}}});
  EXPECT_EQ(rpc_run.status, 200u) << rpc_run.body;
  EXPECT_EQ(parsed(rpc_run)["success"], true) << rpc_run.body;
  EXPECT_THAT(rpc_run.body, ::testing::HasSubstr("through rpc"));
  EXPECT_THAT(call(port, "POST", "/api/rpc/tool/execution/list", json::object()).body,
              ::testing::HasSubstr("\"@acme.tools:echo\""));
  const json local_skills = parsed(host("ListSkills", json::object()));
  ASSERT_TRUE(find_by_id(local_skills, "@velquine.core:my_notes").is_object()) << local_skills.dump();
  EXPECT_EQ(find_by_id(local_skills, "@velquine.core:my_notes")["targetRoot"], "agents");
  const auto greeting = host("GetSkillDetail", json{{"id", "@acme/tools/greeting"}});
  ASSERT_EQ(greeting.status, 200u) << greeting.body;
  EXPECT_EQ(parsed(greeting)["content"], "Say hello.");
  EXPECT_EQ(parsed(greeting)["summary"]["extensionId"], "@acme/tools");
  EXPECT_EQ(parsed(greeting)["summary"]["targetRoot"], "extension");
  const auto notes = host("GetSkillDetail", json{{"id", "@velquine.core:my_notes"}});
  ASSERT_EQ(notes.status, 200u) << notes.body;
  EXPECT_EQ(parsed(notes)["summary"]["targetRoot"], "agents");
  EXPECT_THAT(parsed(notes)["content"].get<std::string>(), ::testing::HasSubstr("Write notes."));
  // The UI template tool answers its catalogue.
  const auto templates = host("RunTool", json{{"tool", "openui.list"}});
  EXPECT_THAT(templates.body, ::testing::HasSubstr("@velquine.core:actor_card")) << templates.body;

  // The renderer's page is served, and it may run the tools it allows.
  const auto page = call(port, "GET", "/api/v1/plugins/@acme.tools/renderers/panel/assets/ui/index.html", nullptr);
  EXPECT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(page.body, "<p>panel 1.0.0</p>");
  EXPECT_EQ(page.header("content-security-policy").rfind("sandbox;", 0), 0u);
  // A link in the package folder that leads nowhere leaves the path to the renderer folder's file.
  fs::create_symlink("gone.html", data_dir / "plugin" / "files" / "@acme.tools" / "index.html");
  const auto beside = call(port, "GET", "/api/v1/plugins/@acme.tools/renderers/panel/assets/index.html", nullptr);
  EXPECT_EQ(beside.status, 200u) << beside.body;
  EXPECT_EQ(beside.body, "<p>panel 1.0.0</p>");
  const auto invoked = call(port, "POST", "/api/v1/plugins/@acme.tools/renderers/panel/invoke",
                            json{{"toolName", "@acme.tools:echo"}, {"arguments", {{"text", "pong"}}}});
  EXPECT_EQ(invoked.status, 200u) << invoked.body;
  EXPECT_EQ(parsed(invoked)["success"], true) << invoked.body;
  EXPECT_THAT(invoked.body, ::testing::HasSubstr("pong"));
  EXPECT_EQ(call(port, "POST", "/api/v1/plugins/@acme.tools/renderers/panel/invoke",
                 json{{"toolName", "_velquine_core_file_list"}})
                .status,
            403u);
  // The renderer's space picks the tool provider: its workspace is the one prepared.
  const auto in_space = call(port, "POST", "/api/v1/plugins/@acme.tools/renderers/panel/invoke",
                             json{{"toolName", "@acme.tools:echo"},
                                  {"arguments", {{"text", "in space"}}},
                                  {"context", {{"spaceId", " sp-renderer "}, {"teamId", nullptr}}}});
  EXPECT_EQ(in_space.status, 200u) << in_space.body;
  EXPECT_THAT(in_space.body, ::testing::HasSubstr("in space"));
  EXPECT_TRUE(fs::is_directory(data_dir / "workspaces" / "sp-renderer"));
  // A tool the space keeps for a session's turn is refused though the renderer allows it; a
  // context that is not an object of texts is refused before any workspace is prepared.
  const auto trusted = call(port, "POST", "/api/v1/plugins/@acme.tools/renderers/panel/invoke",
                            json{{"toolName", "@velquine.core:task.list"}, {"context", {{"spaceId", "sp-trusted"}}}});
  EXPECT_EQ(trusted.status, 403u) << trusted.body;
  EXPECT_THAT(trusted.body,
              ::testing::HasSubstr("[PERMISSION_DENIED] tool '@velquine.core:task.list' requires a trusted session context"));
  const auto bad_context = call(port, "POST", "/api/v1/plugins/@acme.tools/renderers/panel/invoke",
                                json{{"toolName", "@acme.tools:echo"}, {"context", {{"spaceId", 7}}}});
  EXPECT_EQ(bad_context.status, 400u) << bad_context.body;
  EXPECT_FALSE(fs::exists(data_dir / "workspaces" / "7"));

  // A turn through the seeded driver: the model calls the package's tool, which runs.
  ASSERT_EQ(call(port, "POST", "/velquine.v1.HostService/UpsertProvider",
                 json{{"id", "local-llm"},
                      {"name", "local-llm"},
                      {"enabled", true},
                      {"driverKey", "openai-compatible"},
                      {"baseUrl", model.base_url()},
                      {"accounts", json::array({json{{"id", "a"}, {"key", "sk-test"}, {"enabled", true}}})}})
                .status,
            200u);
  ASSERT_EQ(call(port, "POST", "/velquine.v1.HostService/SaveCategorySettings",
                 json{{"category", "text"},
                      {"defaultPrimary",
                       {{"providerInstanceId", "local-llm"}, {"modelId", "m"}, {"wireProtocol", "openai-compatible"}}}})
                .status,
            200u);
  const std::string session_id =
      parsed(call(port, "POST", "/api/rpc/session/chat/create", json::object())).value("sessionId", "");
  ASSERT_EQ(call(port, "POST", "/api/rpc/session/chat/send", json{{"sessionId", session_id}, {"content", "go"}}).status,
            200u);
  test::wait_for_assistant(port, kToken, session_id, "done");
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string offered_tools;
  for (const json& t : json::parse(requests[0].body).value("tools", json::array()))
    offered_tools += t.at("function").at("name").get<std::string>() + " ";
  EXPECT_THAT(offered_tools, ::testing::Not(::testing::HasSubstr("_acme_tools_echo ")));
  const json messages = json::parse(requests[1].body).at("messages");
  const json search_result = messages.at(messages.size() - 2);
  EXPECT_EQ(search_result.value("tool_call_id", ""), "call_0");
  EXPECT_THAT(search_result.value("content", ""), ::testing::HasSubstr("@acme.tools:echo")) << search_result.dump();
  const json tool_result = messages.back();
  EXPECT_EQ(tool_result.value("role", ""), "tool");
  EXPECT_THAT(tool_result.value("content", ""), ::testing::HasSubstr("ping")) << tool_result.dump();

  // The registry offers 1.1.0: the catalogue says so, and installing it replaces 1.0.0.
  {
    std::lock_guard lock(offered_mu);
    offered = "1.1.0";
  }
  const fs::path installed_dir = data_dir / "plugin" / "files" / "@acme.tools";
  const json second = install("1.1.0");
  EXPECT_EQ(second["version"], "1.1.0");
  std::ifstream version_file(installed_dir / "VERSION");
  std::string version_text((std::istreambuf_iterator<char>(version_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(version_text, "1.1.0");

  // Official packages stay; the installed one goes.
  const auto refused = call(port, "POST", "/api/v1/extensions/bundles/remove", json{{"id", " @velquine/openai-compatible "}});
  EXPECT_EQ(refused.status, 403u) << refused.body;
  const auto removed = call(port, "POST", "/api/v1/extensions/bundles/remove", json{{"bundleId", "@acme/tools"}});
  EXPECT_EQ(removed.status, 200u) << removed.body;
  EXPECT_FALSE(fs::exists(installed_dir));
  EXPECT_TRUE(find_by_id(parsed(call(port, "GET", "/api/v1/extensions", nullptr)), "@acme/tools").is_null());
  EXPECT_EQ(host("GetSkillDetail", json{{"id", "@acme/tools/greeting"}}).status, 404u);
  // A second remove finds nothing installed.
  const auto again = call(port, "POST", "/api/v1/extensions/bundles/remove", json{{"bundleId", "@acme/tools"}});
  EXPECT_EQ(again.status, 404u) << again.body;
  EXPECT_EQ(parsed(again), (json{{"bundleId", "@acme/tools"},
                                 {"errorMessage", "[NOT_FOUND] extension '@acme.tools' is not installed"},
                                 {"success", false}}));

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A registry that cannot be reached leaves the catalogue to the local packages; the routes'
// request forms and their refusals.
TEST(ExtensionLifecycle, RegistryOutageAndRequestForms) {
  test::ScratchDir dir;
  const std::uint16_t dead_port = test::free_tcp_port();
  test::DaemonProcess daemon(
      {{"--data-dir", (dir.path() / "data").string(), "--host", "127.0.0.1", "--port", "0"},
       {{"VELQUINE_AUTH_TOKEN", kToken},
        {"HOME", dir.path().string()},
        {"VELQUINE_EXTENSION_REGISTRY_URL", "http://127.0.0.1:" + std::to_string(dead_port) + "/index.json"}},
       dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  // Without the registry the catalogue is what this machine holds.
  const auto answer = call(port, "GET", "/api/v1/extensions/bundles/list", nullptr);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  const json catalogue = parsed(answer);
  ASSERT_TRUE(catalogue.is_array()) << answer.body;
  const auto installed = std::count_if(catalogue.begin(), catalogue.end(),
                                       [](const json& e) { return e.value("installed", false) == true; });
  EXPECT_GT(installed, 0) << answer.body;
  EXPECT_EQ(std::count_if(catalogue.begin(), catalogue.end(),
                          [](const json& e) { return e.value("remoteArchiveUrl", json()).is_string(); }),
            0)
      << answer.body;

  // Request forms of the bundles and extensions routes.
  struct Case {
    std::string method, path, body;
    unsigned status;
    std::string in_body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/plugins/bundles/remove", "{}", 400, "[INVALID_ARGUMENT] bundleId is required"},
      {"POST", "/api/v1/plugins/bundles/remove", "not json", 400, "[INVALID_ARGUMENT] invalid JSON request: "},
      {"POST", "/api/v1/plugins/bundles/remove", R"({"id":" @velquine.core "})", 403,
       "official core package @velquine.core cannot be removed"},
      {"POST", "/api/v1/extensions/bundles/install", "", 400, "[INVALID_ARGUMENT] invalid JSON request: "},
      {"POST", "/api/v1/extensions/bundles/install", "{}", 400,
       "valid previewId is required; preview the bundle before installing"},
      {"POST", "/api/v1/extensions/bundles/preview", R"({"source":"relative"})", 400,
       "source must be an absolute directory"},
      // An index that cannot be read offers nothing: a package found nowhere is not found.
      {"POST", "/api/v1/extensions/bundles/preview", R"({"source":"@acme/absent"})", 404,
       "[NOT_FOUND] bundle source '@acme/absent' not found in available roots"},
      {"POST", "/api/v1/extensions/bundles/preview", R"({"source":"@acme/absent@1.0.0"})", 404,
       "[NOT_FOUND] bundle source '@acme/absent@1.0.0' not found in available roots"},
      {"POST", "/api/v1/extensions/skills/channels/save", "[1,2]", 200, "[1,2]"},
      {"DELETE", "/api/v1/plugins", R"({"id":"@velquine/core"})", 403, "Failed to remove extension directory"},
      {"DELETE", "/api/v1/extensions/@velquine.openai-compatible", "", 403, "official packages cannot be removed"},
      {"DELETE", "/api/v1/extensions/@acme.absent", "", 200, R"("success":true)"},
      {"POST", "/api/v1/extensions/load", R"({"id":"","extensionId":"@acme/x"})", 400, "Extension id must not be empty"},
      {"POST", "/api/v1/extensions/load", R"({"id":"bad"})", 400, "must match @org/pkg or @org/pkg@version"},
      // The array form holds exactly the two ids.
      {"POST", "/api/v1/extensions/load", R"([null,"@acme/absent"])", 404, "Extension '@acme/absent' not found at"},
      {"POST", "/api/v1/extensions/load", R"(["@acme/absent"])", 400, "Invalid JSON request: "},
      {"POST", "/api/v1/extensions/unload", R"(["@acme/absent",null,null])", 400, "Invalid JSON request: "},
      {"POST", "/api/v1/plugins/@acme.x/renderers/v/invoke", R"({"toolName":"a","toolName":"b"})", 400,
       "invalid plugin renderer invoke request: "},
      {"GET", "/api/v1/plugins/@acme.x/renderers/v/assets/ui/a.js", "", 404, "renderer 'v' not found in plugin"},
  };
  // None of them changes what is installed or loaded: a refused removal of an official package
  // leaves it loaded.
  const std::string extensions_before = call(port, "GET", "/api/v1/extensions", nullptr).body;
  EXPECT_THAT(extensions_before, ::testing::HasSubstr("@velquine/openai-compatible"));
  for (const Case& c : cases) {
    const auto got = test::http_call(
        port, {c.method, c.path, {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}}, c.body});
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << got.body;
    EXPECT_THAT(got.body, ::testing::HasSubstr(c.in_body)) << c.path;
  }
  EXPECT_EQ(call(port, "GET", "/api/v1/extensions", nullptr).body, extensions_before);
  EXPECT_EQ(call(port, "GET", "/api/v1/extensions/mcp/config", nullptr).body, R"({"mcpServers":{},"servers":[]})");
  const auto placeholder = call(port, "GET", "/api/v1/extensions/mcp/config", nullptr, false);
  EXPECT_EQ(placeholder.status, 401u);
  EXPECT_EQ(placeholder.body, R"({"error":"unauthorized"})");
  // Renderer assets are loaded into frames: a URL token counts there as on every GET.
  const auto asset = call(port, "GET", std::string("/api/v1/plugins/@acme.x/renderers/v/assets/a.js?token=") + kToken,
                          nullptr, false);
  EXPECT_EQ(asset.status, 404u) << asset.body;
  EXPECT_EQ(call(port, "GET", "/api/v1/plugins/@acme.x/renderers/v/assets/a.js?token=wrong", nullptr, false).status,
            401u);
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// Source packages are looked for in every folder above the executable (here two levels up), never
// in the working directory.
TEST(ExtensionLifecycle, SourcePackagesAreFoundAboveTheExecutableOnly) {
  test::ScratchDir dir;
  const fs::path program = dir / "app" / "bin" / "velquined";
  fs::create_directories(program.parent_path());
  std::error_code ec;
  fs::create_hard_link(vq::test::daemon_binary(), program, ec);
  if (ec) fs::copy_file(vq::test::daemon_binary(), program);
  const auto write_package = [](const fs::path& folder, const std::string& id) {
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json") << json{{"id", id}, {"name", id}, {"version", "1.0.0"}}.dump();
  };
  write_package(dir / "extensions" / "@acme.above", "@acme/above");
  write_package(dir / "work" / "extensions" / "@acme.here", "@acme/here");
  const std::uint16_t dead_port = test::free_tcp_port();
  test::DaemonProcess daemon(
      {{"--data-dir", (dir.path() / "data").string(), "--host", "127.0.0.1", "--port", "0"},
       {{"VELQUINE_AUTH_TOKEN", kToken},
        {"HOME", dir.path().string()},
        {"VELQUINE_EXTENSION_REGISTRY_URL", "http://127.0.0.1:" + std::to_string(dead_port) + "/index.json"}},
       dir / "work",
       nullptr,
       program});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const auto listed = call(port, "GET", "/api/v1/extensions/bundles/list", nullptr);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json above = find_by_id(parsed(listed), "@acme/above");
  ASSERT_TRUE(above.is_object()) << listed.body;
  EXPECT_EQ(above["source"], fs::canonical(dir / "extensions" / "@acme.above").string());
  EXPECT_TRUE(find_by_id(parsed(listed), "@acme/here").is_null()) << listed.body;
  const auto preview = call(port, "POST", "/api/v1/extensions/bundles/preview", json{{"source", "@acme/above"}});
  EXPECT_EQ(preview.status, 200u) << preview.body;
  EXPECT_EQ(parsed(preview).value("bundleId", ""), "@acme/above") << preview.body;
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// Everything under a folder, as relative paths: what a refused operation must leave as it was.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A local package previewed by its name or by its coordinate never shows the secrets of its
// manifest. An install finds the preview by exactly the id sent: the same id with blanks around it
// is no preview, and installs nothing.
TEST(ExtensionLifecycle, PreviewsMaskSecretsAndInstallTakesTheExactPreviewId) {
  test::ScratchDir dir;
  const fs::path sources = dir / "sources";
  test::write_text(sources / "@acme.sec" / "manifest.json",
                   json{{"id", "@acme/sec"},
                        {"name", "Sec"},
                        {"version", "1.0.0"},
                        {"settings", {{"apiKey", "sk-live-secret"}}}}
                       .dump());
  const std::uint16_t dead_port = test::free_tcp_port();
  test::DaemonProcess daemon(
      {{"--data-dir", (dir.path() / "data").string(), "--host", "127.0.0.1", "--port", "0"},
       {{"VELQUINE_AUTH_TOKEN", kToken},
        {"HOME", dir.path().string()},
        {"VELQUINE_EXTENSION_ROOTS", sources.string()},
        {"VELQUINE_EXTENSION_REGISTRY_URL", "http://127.0.0.1:" + std::to_string(dead_port) + "/index.json"}},
       dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  std::string preview_id;
  for (const char* source : {"@acme/sec", "@acme/sec@1.0.0"}) {
    const auto preview = call(port, "POST", "/api/v1/extensions/bundles/preview", json{{"source", source}});
    ASSERT_EQ(preview.status, 200u) << source << ": " << preview.body;
    EXPECT_EQ(preview.body.find("sk-live-secret"), std::string::npos) << source << ": " << preview.body;
    preview_id = parsed(preview).value("previewId", "");
  }
  ASSERT_FALSE(preview_id.empty());

  const fs::path installed = dir / "data" / "plugin" / "files";
  const std::vector<std::string> before = tree_of(installed);
  const auto padded =
      call(port, "POST", "/api/v1/extensions/bundles/install", json{{"previewId", " " + preview_id + " "}});
  EXPECT_EQ(padded.status, 400u) << padded.body;
  EXPECT_THAT(padded.body,
              ::testing::HasSubstr("[INVALID_ARGUMENT] preview not found or expired; preview the source again"));
  EXPECT_EQ(tree_of(installed), before);

  const auto exact = call(port, "POST", "/api/v1/extensions/bundles/install", json{{"previewId", preview_id}});
  EXPECT_EQ(exact.status, 200u) << exact.body;
  EXPECT_EQ(parsed(exact).value("coordinate", ""), "@acme/sec@1.0.0") << exact.body;
  EXPECT_TRUE(fs::is_regular_file(installed / "@acme.sec" / "manifest.json"));
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// The partial downloads (".tar.gz.part") under a folder.
std::vector<std::string> partial_downloads(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& path : tree_of(root))
    if (path.ends_with(".tar.gz.part")) out.push_back(path);
  return out;
}

// An archive address that answers with a redirect is not followed, even to the same server: the
// preview fails with the redirect's status and installs nothing; nor does one that announces more
// than the archive cap. A download in progress is written to the bundle cache's staging folder and
// removed when it fails. Removing a package that is
// neither installed nor recorded as removed names it as not installed and changes nothing; one
// whose version record is unreadable is removed all the same.
TEST(ExtensionLifecycle, RedirectedArchivesAndAbsentPackagesAreRefused) {
  test::LoopbackHttpServer server;
  server.on("/r/good.tar.gz", test::ScriptedResponse{302, {{"location", "/good.tar.gz"}}, ""});
  server.on("/good.tar.gz", test::ScriptedResponse{200, {}, package_archive("1.0.0")});
  // A package array without its last four values: the whole index is refused.
  server.on("/index.json", test::ScriptedResponse{
                               200, {}, R"([1,[["@acme/arrpkg","Arr","1.0.0",null,null,false,"https://h.example/b.tar.gz"]]])"});
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::DaemonProcess daemon({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken},
                               {"HOME", dir.path().string()},
                               {"VELQUINE_EXTENSION_REGISTRY_URL", server.url("/index.json")}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const fs::path packages = data_dir / "plugin" / "files";
  const std::vector<std::string> before = tree_of(packages);

  const auto market = call(port, "GET", "/api/v1/plugins/market", nullptr);
  EXPECT_EQ(market.status, 200u) << market.body;
  EXPECT_EQ(market.body.find("arrpkg"), std::string::npos) << market.body;

  const auto preview =
      call(port, "POST", "/api/v1/extensions/bundles/preview", json{{"source", server.url("/r/good.tar.gz")}});
  EXPECT_EQ(preview.status, 503u) << preview.body;
  EXPECT_THAT(preview.body, ::testing::HasSubstr("[UNAVAILABLE] bundle download returned HTTP 302 Found"));
  std::vector<std::string> archive_requests;
  for (const auto& r : server.requests())
    if (r.path.ends_with(".tar.gz")) archive_requests.push_back(r.path);
  EXPECT_EQ(archive_requests, std::vector<std::string>{"/r/good.tar.gz"});
  const fs::path staging = data_dir / "cache" / "bundles" / "staging";
  EXPECT_TRUE(partial_downloads(data_dir / "cache").empty());
  EXPECT_TRUE(find_by_id(parsed(call(port, "GET", "/api/v1/extensions", nullptr)), "@acme/tools").is_null());

  // An archive announced larger than 128 MiB is refused from the answer's head, though the server
  // then sends a few bytes and closes.
  test::ScriptedResponse big{200, {{"Content-Length", "200000000"}}, std::string(2004, 'x')};
  big.cut_mid_body = true;
  server.on("/big/a.tar.gz", big);
  const auto oversized =
      call(port, "POST", "/api/v1/extensions/bundles/preview", json{{"source", server.url("/big/a.tar.gz")}});
  EXPECT_EQ(oversized.status, 400u) << oversized.body;
  EXPECT_THAT(oversized.body, ::testing::HasSubstr("[INVALID_ARGUMENT] bundle archive exceeds 128 MiB"));
  EXPECT_TRUE(partial_downloads(data_dir / "cache").empty());
  EXPECT_EQ(tree_of(packages), before);

  // A slow archive that turns out not to be one: while it arrives its partial file lies in the
  // staging folder; the failed preview removes it.
  test::ScriptedResponse slow;
  slow.chunks = std::vector<std::string>(8, std::string(512, 'z'));
  slow.chunk_delay = std::chrono::milliseconds(250);
  server.on("/slow/a.tar.gz", slow);
  std::optional<test::HttpAnswer> slow_preview;
  std::thread previewing([&] {
    slow_preview =
        call(port, "POST", "/api/v1/extensions/bundles/preview", json{{"source", server.url("/slow/a.tar.gz")}});
  });
  std::vector<std::string> seen;
  for (int i = 0; i < 400 && seen.empty(); ++i) {
    seen = partial_downloads(data_dir / "cache");
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  previewing.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(fs::path(seen[0]).parent_path() == "bundles/staging") << seen[0];
  ASSERT_TRUE(slow_preview.has_value());
  EXPECT_EQ(slow_preview->status, 400u) << slow_preview->body;
  EXPECT_TRUE(partial_downloads(staging).empty());
  EXPECT_FALSE(fs::exists(data_dir / "cache" / "bundles" / "downloads"));
  EXPECT_EQ(tree_of(packages), before);

  // A cache folder that cannot be made: the system's message with its number, and nothing installed.
  fs::remove_all(data_dir / "cache" / "bundles");
  std::ofstream(data_dir / "cache" / "bundles") << "a file where the bundle cache belongs";
  const auto blocked =
      call(port, "POST", "/api/v1/extensions/bundles/preview", json{{"source", server.url("/good.tar.gz")}});
  EXPECT_THAT(blocked.body,
              ::testing::HasSubstr("[STORAGE] cannot create bundle cache directory: Not a directory (os error 20)"))
      << blocked.body;
  EXPECT_EQ(tree_of(packages), before);
  fs::remove(data_dir / "cache" / "bundles");

  const auto removed = call(port, "POST", "/api/v1/plugins/bundles/remove", json{{"bundleId", "@acme/nothing"}});
  EXPECT_EQ(removed.status, 404u) << removed.body;
  EXPECT_EQ(parsed(removed)["errorMessage"], "[NOT_FOUND] extension '@acme.nothing' is not installed") << removed.body;
  EXPECT_EQ(tree_of(packages), before);

  // An installed package goes even when its version record cannot be rewritten; the record stays.
  test::write_text(packages / "@acme.gone" / "manifest.json", R"({"id":"@acme/gone","name":"G","version":"1.0.0"})");
  const fs::path versions = data_dir / "plugin" / "plugin.json";
  test::write_text(versions, "not json");
  const auto gone = call(port, "POST", "/api/v1/plugins/bundles/remove", json{{"bundleId", "@acme/gone"}});
  EXPECT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(parsed(gone), (json{{"bundleId", "@acme/gone"}, {"errorMessage", nullptr}, {"success", true}}));
  EXPECT_FALSE(fs::exists(packages / "@acme.gone"));
  EXPECT_EQ(test::read_text(versions), "not json");
  // A package folder whose manifest is broken is removed as well.
  test::write_text(packages / "@acme.broken" / "manifest.json", "{");
  const auto broken = call(port, "POST", "/api/v1/plugins/bundles/remove", json{{"bundleId", "@acme/broken"}});
  EXPECT_EQ(broken.status, 200u) << broken.body;
  EXPECT_FALSE(fs::exists(packages / "@acme.broken"));

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
