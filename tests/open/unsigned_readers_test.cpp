// Where the daemon reads a JSON value as an unsigned integer, one row per place: a value of 2^63
// or more (which arrives as an unsigned JSON number) is taken as the large number it is, not read
// through the signed type as a negative one and then dropped. The places: the prompt size the idle
// compaction is seeded from, the time GetCategorySettings answers (over a document that holds
// one; the file repository stores none), and the port of the desktop browser bridge.
#include "client/electron_browser/electron_bridge.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/session/session_repository.hpp"
#include "domain/settings/settings_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/connect/methods.hpp"
#include "support/provider/fakes.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace vq {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kTwoTo63 = "9223372036854775808";
constexpr const char* kMax = "18446744073709551615";

// The seeded prompt size of a message whose metadata holds these prompt tokens, or "not seeded".
std::string seeded_prompt_size(const std::string& tokens) {
  const auto row = session::prompt_size_in_metadata(R"({"modelId":"m","lastPromptTokens":)" + tokens + "}");
  return row ? std::to_string(row->prompt_tokens) : "not seeded";
}

// The updatedAtUnixMs GetCategorySettings answers over a settings document holding this time.
std::string answered_settings_time(const std::string& stored) {
  auto state = std::make_shared<http::AppState>();
  const json document = json::parse(R"({"categories":{},"updatedAtUnixMs":)" + stored + "}");
  state->settings = std::make_shared<test::MemoryModelSettings>(document);
  http::clear_settings_snapshot_cache();
  const http::ConnectMethodName name = http::normalize_connect_method("GetCategorySettings");
  http::ConnectRequest req{json::object(), state, name.key, name.method, ""};
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  const auto reply = runtime->block_on(http::connect_dispatch(std::move(req), http::ConnectStage::early));
  if (!reply) return "passed on";
  return std::to_string(reply->status) + " " + json::parse(reply->body).at("updatedAtUnixMs").dump();
}

// The address the desktop browser bridge is reached at for this port, or the refusal.
std::string bridge_address(const std::string& port) {
  test::ScratchDir dir;
  test::write_text(dir.path() / "runtime" / "electron-browser.json", R"({"port":)" + port + "}");
  try {
    return browser::find_bridge_endpoint(dir.path()).base_url;
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(UnsignedReaders, EachPlaceTakesIntegersPastTheSignedRange) {
  struct Row {
    const char* place;
    std::function<std::string()> got;
    std::string expected;
  };
  const std::string not_ready =
      "[BROWSER_UNAVAILABLE] Electron desktop browser bridge is not ready; open the desktop app to use browser.* "
      "tools";
  const Row rows[] = {
      {"idle seed: prompt tokens of 2^63", [] { return seeded_prompt_size(kTwoTo63); }, kTwoTo63},
      {"idle seed: prompt tokens of 2^64 - 1", [] { return seeded_prompt_size(kMax); }, kMax},
      {"idle seed: prompt tokens of 0", [] { return seeded_prompt_size("0"); }, "not seeded"},
      {"idle seed: negative prompt tokens", [] { return seeded_prompt_size("-5"); }, "not seeded"},
      {"category settings: a time of 2^63", [] { return answered_settings_time(kTwoTo63); },
       std::string("200 ") + kTwoTo63},
      {"category settings: a negative time", [] { return answered_settings_time("-3"); }, "200 0"},
      {"browser bridge: a port of 2^63", [] { return bridge_address(kTwoTo63); },
       std::string("http://127.0.0.1:") + kTwoTo63},
      {"browser bridge: a negative port", [] { return bridge_address("-1"); }, not_ready},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got(), row.expected) << row.place;
}

}  // namespace
}  // namespace vq
