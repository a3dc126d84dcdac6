#include "biz/session/session_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::session {
namespace {

StoredSessionMessage message(std::string id, std::string role, std::string content,
                             std::optional<std::string> metadata = std::nullopt) {
  StoredSessionMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.metadata_json = std::move(metadata);
  return m;
}

TEST(SessionHistory, CheckpointMessagesAreRecognised) {
  EXPECT_TRUE(is_checkpoint_message(message("msg-ckpt-0123456789abcdef", "user", "x")));
  EXPECT_TRUE(is_checkpoint_message(message("m", "assistant", "x", R"({"checkpoint":true})")));
  EXPECT_FALSE(is_checkpoint_message(message("m", "assistant", "x", R"({"checkpoint":"true"})")));
  EXPECT_TRUE(is_checkpoint_message(message("m", "user", " \n<context_checkpoint>s</context_checkpoint>\n")));
  EXPECT_FALSE(is_checkpoint_message(message("m", "user", "see <context_snapshot>s</context_snapshot> here")));
  EXPECT_FALSE(is_checkpoint_message(message("m", "assistant", "<context_snapshot>s</context_snapshot>")));
}

TEST(SessionHistory, PageArgumentsDefaultsAndAliases) {
  EXPECT_EQ(parse_history_page_args(nullptr), HistoryPageArgs{});
  EXPECT_EQ(parse_history_page_args(nlohmann::json::parse(R"({"limit":null,"Limit":"7","before_cursor":" 3:9 "})")),
            (HistoryPageArgs{7, " 3:9 "}));
  EXPECT_EQ(parse_history_page_args(nlohmann::json::parse(R"({"limit":200,"beforeCursor":""})")),
            (HistoryPageArgs{200, ""}));
}

}  // namespace
}  // namespace vq::session
