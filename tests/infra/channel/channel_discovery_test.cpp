#include "infra/channel/channel_discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/log/capture.hpp"
#include "domain/fs/layout.hpp"
#include "support/scratch_dir.hpp"

namespace vq::channel {
namespace {

using extension::ConnectorSpec;
using extension::ExtensionManifest;

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

ExtensionManifest manifest(std::string id) {
  ExtensionManifest m;
  m.id = std::move(id);
  return m;
}

TEST(ChannelDiscovery, ConfigIds) {
  EXPECT_EQ(channel_config_id("@qdl.vu"), "@mossfarl.vu");
  EXPECT_EQ(channel_config_id("@velquine.feishu"), "@mossfarl.feishu");
  EXPECT_EQ(channel_config_id("@qdl.vu2"), "@qdl.vu2");
  EXPECT_EQ(channel_config_id("@org/name"), "@org/name");
}

TEST(ChannelDiscovery, EnvironmentIsAnAllowListWithoutTokens) {
  const std::map<std::string, std::string> fake = {{"VELQUINE_DATA_DIR", "/d"},
                                                   {"VELQUINE_AUTH_TOKEN", "secret"},
                                                   {"VELQUINE_DAEMON_TOKEN", "secret"},
                                                   {"VELQUINE_MODE", "dev"},
                                                   {"OTHER_A", "1"}};
  const auto env = channel_environment([&](const char* name) -> const char* {
    const auto it = fake.find(name);
    return it == fake.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"VELQUINE_DATA_DIR", "/d"}, {"VELQUINE_MODE", "dev"}}));
  EXPECT_EQ(channel_config_json("/data", "/data/plugin/datas/@a.b", env),
            R"({"configDir":"/config","dataDir":"/data","env":{"VELQUINE_DATA_DIR":"/d","VELQUINE_MODE":"dev"},)"
            R"("extDataDir":"/data/plugin/datas/@a.b"})");
}

TEST(ChannelDiscovery, NetworkPermissionsSources) {
  const auto direct = nlohmann::json::parse(R"({"network": {"allowed_hosts": ["a.example"]}})");
  EXPECT_EQ(channel_network_permissions(direct).allowedHosts, std::vector<std::string>{"a.example"});
  const auto nested =
      nlohmann::json::parse(R"({"velquine": {"permissions": {"network": {"allowed_hosts": ["b.example"]}}}})");
  EXPECT_EQ(channel_network_permissions(nested).allowedHosts, std::vector<std::string>{"b.example"});
  // The whole value is never read as the permissions.
  const auto neither = nlohmann::json::parse(R"({"allowed_hosts": ["c.example"]})");
  EXPECT_EQ(channel_network_permissions(neither), extension::NetworkPermissions{});
  EXPECT_EQ(channel_network_permissions(std::nullopt), extension::NetworkPermissions{});
}

TEST(ChannelDiscovery, EventSets) {
  auto m = manifest("@a.b");
  extension::MessageChannelSpec one, two;
  one.config["outboundEvents"] = nlohmann::json::array({"turn_completed", 3});
  two.config["outboundEvents"] = nlohmann::json::array({"turn_completed", "x.reply"});
  two.config["inboundEvents"] = nlohmann::json::array({"x.inbound"});
  m.message_channels = {one, two};
  ConnectorSpec c;
  c.host.stream_sink_event = " y.stream ";
  c.host.inbound_events = {"y.inbound"};
  m.connectors = {c};
  EXPECT_EQ(channel_outbound_events(m), (std::set<std::string>{"turn_completed", "x.reply", "y.stream"}));
  EXPECT_EQ(channel_emit_events(m), (std::set<std::string>{"x.inbound", "y.inbound"}));
}

TEST(ChannelDiscovery, ModulesFoldersAndDuplicates) {
  test::ScratchDir dir;
  const auto data = dir / "data";
  const auto ext_a = dir / "ext_a";
  touch(ext_a / "channel.wasm");
  auto a = manifest("@qdl.vu");
  a.channels = {"channel.wasm", "channel.wasm", "gone.wasm"};
  ConnectorSpec c;
  c.host.wasm_module = " channel.wasm ";
  ConnectorSpec blank;
  blank.host.wasm_module = "   ";
  a.connectors = {c, blank};
  auto b = manifest("@org/name");
  b.connectors = {blank};  // examined: its folder is made, though it runs nothing
  auto none = manifest("@no.channels");
  auto blocked = manifest("@blocked.x");  // a file where its folder would go: skipped, said so
  blocked.channels = {"channel.wasm"};
  touch(layout::datas_dir(data) / "@blocked.x");

  log::ScopedCapture capture;
  testing::internal::CaptureStderr();
  const auto defs =
      discover_channels(data, {{ext_a, a}, {dir / "ext_b", b}, {dir / "ext_c", none}, {ext_a, blocked}}, {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[channel] failed to create config dir " + (layout::datas_dir(data) / "@blocked.x").string() +
                     ": Not a directory (os error 20)\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].module_path, ext_a / "channel.wasm");
  EXPECT_EQ(defs[0].config_dir, layout::datas_dir(data) / "@mossfarl.vu");
  EXPECT_TRUE(std::filesystem::is_directory(layout::datas_dir(data) / "@mossfarl.vu"));
  EXPECT_TRUE(std::filesystem::is_directory(layout::datas_dir(data) / "@org" / "name"));
  EXPECT_FALSE(std::filesystem::exists(layout::datas_dir(data) / "@no.channels"));
  EXPECT_EQ(capture.find("channel module missing").size(), 1u);
}

}  // namespace
}  // namespace vq::channel
