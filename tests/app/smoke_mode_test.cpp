// Black-box tests of smoke mode with the sample plugin: the probe, the plugin call and the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

const std::filesystem::path kSample =
    std::filesystem::path(vq::test::source_dir()) / "plugins/velquine_plugin_sample.wasm";

struct SmokeRun {
  explicit SmokeRun(const std::filesystem::path& cwd) {
    DaemonProcess process({{"--data-dir", (cwd / "data").string(), "--smoke", "--port", "0", "--plugin",
                            kSample.string()},
                           {{"HOME", cwd.string()}},
                           cwd});
    status = process.wait_exit();
    out = process.out();
    err = process.err();
  }
  int status = -1;
  std::string out;
  std::string err;
};

TEST(SmokeMode, InvokesThePluginAndWritesTheReportEachRun) {
  ScratchDir cwd;
  const std::filesystem::path report = cwd / "target/p3-plugin-smoke.json";
  for (int run = 0; run < 2; ++run) {  // the second run replaces the report
    const SmokeRun smoke(cwd.path());
    ASSERT_EQ(smoke.status, 0) << smoke.err;
    EXPECT_THAT(smoke.out, HasSubstr("Health check status: 200 body: {"));
    EXPECT_THAT(smoke.out, HasSubstr("Plugin name: velquine-plugin-sample\n"));
    EXPECT_THAT(smoke.out, HasSubstr("Plugin invoke output: {"));
    EXPECT_THAT(smoke.out, HasSubstr("Smoke result recorded to: target/p3-plugin-smoke.json\n"));

    const json doc = json::parse(read_text(report));
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("timestamp", "component_model", "target", "health_check",
                                                      "plugin_invoke", "runtime_info"));
    EXPECT_EQ(doc["component_model"], "preview3");
    EXPECT_EQ(doc["target"], "wasm32-wasip3");
    EXPECT_EQ(doc["health_check"]["status"], 200);
    EXPECT_THAT(doc["health_check"]["endpoint"].get<std::string>(), ::testing::EndsWith("/api/health"));
    EXPECT_EQ(doc["plugin_invoke"]["wasm_path"], kSample.string());
    EXPECT_EQ(doc["plugin_invoke"]["plugin_name"], "velquine-plugin-sample");
    EXPECT_EQ(doc["plugin_invoke"]["input_params"], R"({"source":"velquined-smoke","action":"ping"})");
    EXPECT_EQ(json::parse(doc["plugin_invoke"]["invoke_result"].get<std::string>())["reply"], "pong");
    EXPECT_EQ(doc["runtime_info"]["wit_package"], "velquine:plugin@0.3.0");
    EXPECT_EQ(doc["runtime_info"]["component_runtime_features"], json::parse(R"(["component-model","async"])"));
  }
}

TEST(SmokeMode, AReportThatCannotBeWrittenFailsTheRun) {
  ScratchDir cwd;
  write_text(cwd / "target", "a file where the report folder belongs");
  const SmokeRun smoke(cwd.path());
  EXPECT_EQ(smoke.status, 1);
  EXPECT_THAT(smoke.err, HasSubstr("Error: "));
}

}  // namespace
}  // namespace vq::test
