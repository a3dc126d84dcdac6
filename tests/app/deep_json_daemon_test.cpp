// Black box: JSON texts nested far past the reader's depth limit, or of more values than its
// budget, at the doors where they reach the daemon from outside (a request body, a text inside
// one, a model's tool-call arguments, a workspace file a tool reads, a stored file read at start
// and one read on use). Each door answers its own error, nothing stored changes, and the daemon
// keeps serving.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kDeepJsonToken = "deep-json-token";

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The reader's budget of values per text, as the README states it.
constexpr std::size_t kValueBudget = 500'000;
// An array of n zeros.
std::string zeros(std::size_t n) {
  std::string t = "[";
  for (std::size_t i = 0; i < n; ++i) t += i ? ",0" : "0";
  return t + "]";
}
// `head` (an object's text up to a last key's colon, holding `values` values and keys) with an
// array of zeros that takes it one past the budget, and where the reader stops.
struct PastBudget {
  std::string text;
  std::string where;
};
PastBudget past_budget(const std::string& head, std::size_t values) {
  const std::size_t zeros_allowed = kValueBudget - values - 1;  // the array counts too
  return {head + zeros(zeros_allowed + 1) + "}",
          "too many values at line 1 column " + std::to_string(head.size() + 2 * (zeros_allowed + 1))};
}

class DeepJsonDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fs::canonical(dir_.path()) / "data";
    test::write_openai_driver_data_dir(data_dir_, service_.base_url());
    // The tool limits are read once at start.
    test::write_text(tools_file(), R"({"timeoutMs":)" + nested_arrays(200'000) + "}");
    daemon_ = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kDeepJsonToken}, {"HOME", dir_.path().string()}},
        dir_.path()});
    port_ = test::wait_ready_port(*daemon_);
    ASSERT_NE(port_, 0) << daemon_->err().substr(0, 4000);
  }

  fs::path tools_file() const { return data_dir_ / "core" / "tools.json"; }
  fs::path vault_file() const { return data_dir_ / "core" / "vault_sync.json"; }

  test::HttpAnswer post(const std::string& target, const std::string& body) {
    return test::http_call(port_, {"POST", target,
                                   {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kDeepJsonToken}},
                                   body});
  }
  json vault() {
    const auto got = test::http_call(port_, {"GET", "/api/v1/vault/sync", {{"authorization", std::string("Bearer ") + kDeepJsonToken}}, ""});
    EXPECT_EQ(got.status, 200u) << got.body;
    return json::parse(got.body, nullptr, false).value("vault", json());
  }

  // One turn of a new session in which the model makes `calls` at once, then answers "done";
  // each call's diagnostic entry by call id.
  std::map<std::string, json> run_turn(std::vector<test::FakeToolCall> calls) {
    service_.push_answer(test::FakeChatAnswer::calling(std::move(calls)));
    service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
    const auto created = test::post_json(port_, kDeepJsonToken, "/api/rpc/session/chat/create", json::object());
    const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
    EXPECT_FALSE(session_id.empty()) << created.body;
    const auto streamed = test::post_json(port_, kDeepJsonToken, "/velquine.v1.ChatService/StreamChat",
                                          json{{"sessionId", session_id}, {"content", "read it"}});
    EXPECT_EQ(streamed.status, 200u) << streamed.body;
    const json answer = test::wait_for_assistant(port_, kDeepJsonToken, session_id, "done");
    std::map<std::string, json> by_call;
    if (!answer.is_object()) return by_call;
    const json meta = json::parse(answer.value("metadataJson", "{}"));
    for (const auto& d : meta.value("toolDiagnostics", json::array())) by_call[d.value("toolCallId", "")] = d;
    return by_call;
  }

  std::size_t sessions() {
    const auto listed = post("/api/rpc/session/chat/list", json::object().dump());
    EXPECT_EQ(listed.status, 200u) << listed.body;
    return json::parse(listed.body, nullptr, false).size();
  }
  bool written_anywhere(const std::string& name) const {
    for (const auto& e : fs::recursive_directory_iterator(data_dir_))
      if (e.path().filename() == name) return true;
    return false;
  }

  test::ScratchDir dir_;
  fs::path data_dir_;
  test::FakeOpenAiServer service_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

// A stored file nested past the limit is that file's read error at start: the daemon starts
// on the defaults and leaves the file as it was.
TEST_F(DeepJsonDaemon, AStoredFileNestedTooDeepIsItsReadErrorAtStart) {
  const std::string line = "[tool_limits] ignoring unparsable " + tools_file().string() +
                           ": recursion limit exceeded at line 1 column 140; using defaults";
  EXPECT_NE(daemon_->err().find(line), std::string::npos) << daemon_->err().substr(0, 4000);
  EXPECT_EQ(test::read_text(tools_file()), R"({"timeoutMs":)" + nested_arrays(200'000) + "}");
  EXPECT_EQ(test::http_call(port_, {"GET", "/api/health", {}, ""}).status, 200u);
}

// The vault's text nested a million deep, through each door that saves the vault: refused with
// the vault's own error; the stored envelope stays. A stored vault file nested too deep reads
// as no vault.
TEST_F(DeepJsonDaemon, AVaultTextNestedTooDeepIsRefusedAtEveryDoor) {
  const json envelope = {{"ciphertextBase64", "Y2lwaGVy"}, {"nonceBase64", "bm9uY2U="}};
  ASSERT_EQ(post("/api/v1/vault/sync", json{{"vaultJson", envelope.dump()}}.dump()).status, 200u);
  const std::string stored = test::read_text(vault_file());
  const json saved = vault();
  ASSERT_EQ(saved.value("ciphertextBase64", ""), "Y2lwaGVy");

  const std::string deep = json{{"vaultJson", nested_arrays(1'000'000)}}.dump();
  const std::string error = "invalid vaultJson: recursion limit exceeded at line 1 column 128";
  for (const char* door : {"/api/v1/vault/sync", "/api/rpc/vault/sync/push", "/velquine.v1.HostService/PushVaultSync"}) {
    const auto refused = post(door, deep);
    EXPECT_EQ(refused.status, 400u) << door << ": " << refused.body.substr(0, 400);
    EXPECT_NE(refused.body.find(error), std::string::npos) << door << ": " << refused.body.substr(0, 400);
    EXPECT_EQ(test::read_text(vault_file()), stored) << door;
    EXPECT_EQ(vault(), saved) << door;
  }

  const std::string deep_file = R"({"ciphertextBase64":"Y2lwaGVy","nonceBase64":"bm9uY2U=","extra":)" +
                                nested_arrays(200'000) + "}";
  test::write_text(vault_file(), deep_file);
  EXPECT_EQ(vault(), json());
  EXPECT_EQ(test::read_text(vault_file()), deep_file);
}

// A model's arguments nested too deep fail that call as malformed; a workspace .json file nested
// too deep is no JSON to file.read, which reads it as text. The turn completes.
TEST_F(DeepJsonDaemon, ToolArgumentsAndWorkspaceFilesNestedTooDeepFailOnlyTheirCall) {
  const fs::path workspace = data_dir_ / "workspaces" / "default";
  const std::string file_text = nested_arrays(200'000);
  test::write_text(workspace / "deep.json", file_text);
  const std::string arguments = R"({"path":)" + nested_arrays(200'000) + "}";
  const auto d = run_turn({{"c_args", test::wire_name("@velquine.core:file.read"), {arguments}},
                           {"c_file", test::wire_name("@velquine.core:file.read"), {R"({"path":"deep.json"})"}}});
  ASSERT_EQ(d.size(), 2u) << daemon_->err().substr(0, 4000);
  EXPECT_EQ(d.at("c_args").value("error", ""),
            "[INVALID_ARGUMENT] malformed JSON arguments: recursion limit exceeded at line 1 column 135 "
            "(check truncation or escaping)")
      << d.at("c_args").dump().substr(0, 2000);
  EXPECT_EQ(d.at("c_file").value("success", false), true) << d.at("c_file").dump().substr(0, 2000);
  EXPECT_EQ(d.at("c_file").dump().find("jsonSummary"), std::string::npos) << d.at("c_file").dump().substr(0, 2000);
  EXPECT_EQ(test::read_text(workspace / "deep.json"), file_text);
  EXPECT_EQ(test::http_call(port_, {"GET", "/api/health", {}, ""}).status, 200u);
}

// A request body of more values than the reader's budget is refused as no JSON at each door,
// with its own error, and does nothing: no session, no file.
TEST_F(DeepJsonDaemon, ARequestBodyOfTooManyValuesIsRefusedAndDoesNothing) {
  const std::size_t before = sessions();
  const auto many_session = past_budget(R"({"title":"many","pad":)", 4);
  const auto created = post("/api/rpc/session/chat/create", many_session.text);
  EXPECT_EQ(created.status, 400u) << created.body.substr(0, 400);
  EXPECT_NE(created.body.find("the request body is not valid JSON"), std::string::npos) << created.body.substr(0, 400);

  const auto many_tool = past_budget(
      R"({"tool":"@velquine.core:file.write","arguments":{"path":"many.txt","content":"x"},"pad":)", 10);
  const auto ran = post("/api/rpc/tool/execution/run", many_tool.text);
  EXPECT_EQ(ran.status, 400u) << ran.body.substr(0, 400);
  EXPECT_EQ(json::parse(ran.body, nullptr, false).value("message", ""),
            "[INVALID_ARGUMENT] invalid tool request: " + many_tool.where)
      << ran.body.substr(0, 400);

  EXPECT_EQ(sessions(), before);
  EXPECT_FALSE(written_anywhere("many.txt"));
  EXPECT_EQ(test::http_call(port_, {"GET", "/api/health", {}, ""}).status, 200u);
}

// A model's tool call of more values than the budget fails that call as malformed, and its write
// is not done; one of many values within it goes through. The turn completes.
TEST_F(DeepJsonDaemon, AToolCallOfTooManyValuesFailsWithoutItsWrite) {
  const fs::path workspace = data_dir_ / "workspaces" / "default";
  const auto many = past_budget(R"({"path":"many.txt","content":"x","pad":)", 6);
  const std::string fitting = R"({"path":"fits.txt","content":"y","pad":)" + zeros(kValueBudget / 4) + "}";
  const auto d = run_turn({{"c_many", test::wire_name("@velquine.core:file.write"), {many.text}},
                           {"c_fits", test::wire_name("@velquine.core:file.write"), {fitting}}});
  ASSERT_EQ(d.size(), 2u) << daemon_->err().substr(0, 4000);
  EXPECT_EQ(d.at("c_many").value("error", ""),
            "[INVALID_ARGUMENT] malformed JSON arguments: " + many.where + " (check truncation or escaping)")
      << d.at("c_many").dump().substr(0, 2000);
  EXPECT_FALSE(written_anywhere("many.txt"));
  EXPECT_EQ(d.at("c_fits").value("success", false), true) << d.at("c_fits").dump().substr(0, 2000);
  EXPECT_EQ(test::read_text(workspace / "fits.txt"), "y");
}

}  // namespace
}  // namespace vq::app
