#include "biz/team/inbound_attachments.hpp"

#include <gtest/gtest.h>

#include "common/util/base64.hpp"
#include "support/scratch_dir.hpp"

namespace vq::team {
namespace {

using nlohmann::json;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

std::string error_of_storing(const std::filesystem::path& dir, json payload) {
  try {
    store_inbound_attachments(dir, payload);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(InboundAttachments, StoredUnderSanitisedNamesAndRewrittenInThePayload) {
  struct Case {
    std::string label;
    json element;
    std::string name, mime;
  };
  const std::string png64 = base64_encode(kPng);
  const std::string text64 = base64_encode("plain words");
  const std::vector<Case> cases = {
      {"data URL, name without extension", {{"dataBase64", "data:image/png;base64," + png64}, {"name", "photo"}},
       "attachment.png", "image/png"},
      {"name with extension kept", {{"dataBase64", png64}, {"name", "shot.final.png"}}, "shot.final.png", "image/png"},
      {"bytes claimed as text are still an image", {{"bytesBase64", png64}, {"mimeType", "text/plain"}, {"name", "x.txt"}},
       "x.txt", "image/png"},
      {"blank dataBase64 falls through", {{"dataBase64", " "}, {"bytesBase64", text64}, {"fileKey", "f_1"}}, "f_1.bin",
       "application/octet-stream"},
      {"declared type when the bytes say nothing", {{"dataBase64", text64}, {"mimeType", " text/plain "}, {"imageKey", "k"}},
       "k.bin", "text/plain"},
      {"only the last component of a climbing name", {{"dataBase64", text64}, {"name", "../../etc/passwd.txt"}},
       "passwd.txt", "application/octet-stream"},
      {"backslashes and dot-dots neutralised", {{"dataBase64", text64}, {"name", "a\\..\\b.txt"}}, "a___b.txt",
       "application/octet-stream"},
      {"a bare dot falls back to the image key", {{"dataBase64", png64}, {"name", " . "}, {"imageKey", "../shot"}},
       "shot.png", "image/png"},
  };
  test::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json payload = {{"attachments", json::array({"not an object", c.element, {{"name", "no data"}}})}};
    const auto stored = store_inbound_attachments(dir.path(), payload);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, c.name);
    EXPECT_EQ(stored[0].mime_type, c.mime);
    const json& rewritten = payload["attachments"][1];
    EXPECT_FALSE(rewritten.contains("dataBase64"));
    EXPECT_FALSE(rewritten.contains("bytesBase64"));
    EXPECT_EQ(rewritten["attachmentId"], stored[0].id);
    EXPECT_EQ(rewritten["name"], c.name);
    EXPECT_EQ(rewritten["mimeType"], c.mime);
    EXPECT_EQ(rewritten["sizeBytes"], stored[0].size_bytes);
    EXPECT_EQ(payload["attachments"][0], "not an object");
    EXPECT_EQ(payload["attachments"][2], (json{{"name", "no data"}})) << "elements without data stay as they are";
    const auto back = attachments::read_stored_attachment(dir.path(), stored[0].id);
    EXPECT_EQ(back.bytes.size(), stored[0].size_bytes);
  }
}

TEST(InboundAttachments, RefusedData) {
  test::ScratchDir dir;
  const std::string at_cap(kMaxInboundAttachmentBytes, 'a');
  struct Case {
    std::string data;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,", "[INVALID_ARGUMENT] inbound attachment is empty"},
      {"not base64!", "[INVALID_ARGUMENT] inbound attachment is not valid base64: "},
      {base64_encode(at_cap), ""},
      {base64_encode(at_cap + "a"), "[INVALID_ARGUMENT] inbound attachment exceeds 50MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string got = error_of_storing(dir.path(), {{"attachments", {{{"dataBase64", c.data}}}}});
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.error)) << got;
    }
  }
}

TEST(InboundAttachments, HintGoesInsideTheChannelContext) {
  const std::string hint =
      "workspaceAttachments: [incoming/01-a.png, incoming/02-b.txt]\n入站附件原图已自动无损保存至当前工作目录: "
      "incoming/01-a.png, incoming/02-b.txt，可直接读取或传给脚本，无需重复调用 resource.download";
  const std::vector<std::string> paths = {"incoming/01-a.png", "incoming/02-b.txt"};
  EXPECT_EQ(append_attachment_hint("hi\n\n<channel_context>\nteamId: t\n</channel_context>", paths),
            "hi\n\n<channel_context>\nteamId: t\n" + hint + "\n</channel_context>");
  EXPECT_EQ(append_attachment_hint("hi", paths), "hi\n\n<channel_context>\n" + hint + "\n</channel_context>");
}

}  // namespace
}  // namespace vq::team
