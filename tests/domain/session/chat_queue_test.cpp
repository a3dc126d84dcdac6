#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/error.hpp"
#include "domain/session/chat_queue.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

Json required_item() {
  return Json{{"queueItemId", "q_0123456789ab"}, {"content", "hi"}, {"status", "pending"}, {"position", 0},
              {"createdAtUnixMs", 1700000000000}, {"revision", 0},     {"degradedFromSteer", false}};
}

std::string item_error(const Json& v) {
  try {
    read_chat_queue_item(v);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ChatQueueItem, RequiredKeysOnlyReadAndWriteBackWithEmptyLists) {
  ChatQueueItem item = read_chat_queue_item(required_item());
  EXPECT_FALSE(item.sourceSteerId || item.holdReason || item.modelTarget);
  EXPECT_TRUE(item.attachmentIds.empty() && item.fileReferences.empty());
  Json expected = required_item();
  expected["attachmentIds"] = Json::array();
  expected["fileReferences"] = Json::array();
  EXPECT_EQ(serialize_chat_queue_item(item), expected);
  EXPECT_EQ(json::to_text(item),
            R"({"queueItemId":"q_0123456789ab","content":"hi","status":"pending","position":0,)"
            R"("createdAtUnixMs":1700000000000,"revision":0,"degradedFromSteer":false,"attachmentIds":[],"fileReferences":[]})");
}

TEST(ChatQueueItem, ReadingRules) {
  struct Case {
    const char* key;
    Json value;  // null Json with key "" means: remove nothing
    std::string error;
  };
  const Case cases[] = {
      {"sourceSteerId", nullptr, "<no error>"},
      {"attachmentIds", nullptr, "invalid type: null, expected a sequence"},
      {"position", -1, "invalid value: integer `-1`, expected u32"},
      {"revision", 4294967296LL, "invalid value: integer `4294967296`, expected u32"},
      {"createdAtUnixMs", -5, "<no error>"},
      {"degradedFromSteer", "no", R"(invalid type: string "no", expected a boolean)"},
      {"modelTarget", "m", R"(invalid type: string "m", expected struct ModelSelection)"},
      {"fileReferences", Json::array({1, "x", Json::object()}), "<no error>"},
  };
  for (const auto& c : cases) {
    Json v = required_item();
    v[c.key] = c.value;
    EXPECT_EQ(item_error(v), c.error) << c.key;
  }
  Json snake = required_item();
  snake.erase("queueItemId");
  snake["queue_item_id"] = "q_1";
  EXPECT_EQ(item_error(snake), "missing field `queueItemId`");
  Json two_missing = required_item();
  two_missing.erase("status");
  two_missing.erase("content");
  EXPECT_EQ(item_error(two_missing), "missing field `content`");

  Json with_null = required_item();
  with_null["sourceSteerId"] = nullptr;
  EXPECT_FALSE(serialize_chat_queue_item(read_chat_queue_item(with_null)).contains("sourceSteerId"));
  Json empty_target = required_item();
  empty_target["modelTarget"] = Json::object();
  ChatQueueItem t = read_chat_queue_item(empty_target);
  ASSERT_TRUE(t.modelTarget);
  EXPECT_TRUE(t.modelTarget->empty());
  EXPECT_EQ(serialize_chat_queue_item(t)["modelTarget"], Json::object());
}

ChatQueueItem full_item() {
  ChatQueueItem item;
  item.queueItemId = "q_aaaaaaaaaaaa";
  item.content = "续写";
  item.status = "delivering";
  item.position = 3;
  item.createdAtUnixMs = 1;
  item.revision = 2;
  item.degradedFromSteer = true;
  item.sourceSteerId = "s1";
  item.sourceSteerRequestId = "r1";
  item.reservedRequestId = "req";
  item.consumedTurnId = "turn_1";
  item.failReason = "f";
  item.holdReason = "launch_failed";
  item.mergeGroupId = "merge_bbbbbbbbbbbb";
  item.attachmentIds = {"att_1"};
  item.fileReferences = {Json{{"path", "a.txt"}}};
  item.modelTarget = ModelSelection{{}, "p", "m", {}};
  return item;
}

TEST(ChatQueueItem, FullItemRoundTripsInBothForms) {
  ChatQueueItem item = full_item();
  EXPECT_EQ(read_chat_queue_item(serialize_chat_queue_item(item)), item);
  EXPECT_EQ(json::from_text<ChatQueueItem>(json::to_text(item)), item);
  EXPECT_EQ(serialize_chat_queue_items({item, item}).size(), 2u);
  const std::string text = json::to_text(item);
  EXPECT_LT(text.find("degradedFromSteer"), text.find("sourceSteerId"));
  EXPECT_LT(text.find("mergeGroupId"), text.find("attachmentIds"));
  EXPECT_LT(text.find("fileReferences"), text.find("modelTarget"));
}

TEST(ChatQueueMode, NormalisedOrRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {" sequential ", "one_by_one"},
      {"one_by_one", "one_by_one"},
      {"continuous", "continuous"},
      {"\tmerge", "merge"},
      {" batch ", "[INVALID_ARGUMENT] unsupported queue consumption mode 'batch'"},
      {"Merge", "[INVALID_ARGUMENT] unsupported queue consumption mode 'Merge'"},
  };
  for (const auto& [in, out] : cases) {
    try {
      EXPECT_EQ(normalize_queue_mode(in), out);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), out);
    }
  }
  EXPECT_TRUE(is_active_queue_status("delivering"));
  EXPECT_FALSE(is_active_queue_status("failed"));
}

TEST(ChatQueueDocument, ParsedWholeOrRefusedWhole) {
  const std::string item = json::to_text(read_chat_queue_item(required_item()));
  const std::string ok = R"({"k1":{"sessionId":"ses_1","projectId":"","mode":"merge","items":[)" + item + "]}}";
  ChatQueueDocument doc = parse_chat_queue_document(ok);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["k1"].projectId, "");
  EXPECT_EQ(doc["k1"].items.size(), 1u);

  const std::pair<std::string, std::string> cases[] = {
      {R"({"k":{"sessionId":"s","mode":"merge","items":[]}})", "missing field `projectId` at line 1 column 48"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"k":{"sessionId":"s","projectId":"","mode":"m","items":[{"queueItemId":"q"}]}})",
       "missing field `content` at line 1 column 76"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) {
    try {
      parse_chat_queue_document(text);
      ADD_FAILURE() << text;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
}

TEST(ChatQueueDocument, LegacyBucketIsTheSessionsOwnInAFittingProject) {
  const ChatQueueDocument doc{
      {"ses-aaaa", {"ses-zzzz", "", "one_by_one", {}}},  // filed under another session's name
      {"ses-bbbb", {"ses-bbbb", "q", "one_by_one", {}}},
      {"p::ses-bbbb", {"ses-bbbb", "p", "one_by_one", {}}},
      {"ses-cccc", {"ses-cccc", "", "merge", {}}},
      {"other", {"ses-dddd", "r", "one_by_one", {}}},
  };
  struct Case {
    const char* session;
    const char* project;
    const char* key;  // the member found; null: none
  };
  const Case cases[] = {
      {"ses-aaaa", "proj1", nullptr},   {"ses-zzzz", "", "ses-aaaa"},     {"ses-bbbb", "p", "p::ses-bbbb"},
      {"ses-bbbb", "q", "ses-bbbb"},    {"ses-bbbb", "  ", "ses-bbbb"},   {"ses-bbbb", "x", nullptr},
      {"ses-cccc", "any", "ses-cccc"},  {"ses-dddd", "r", "other"},       {"ses-dddd", "r ", nullptr},
  };
  for (const Case& c : cases) {
    const ChatQueueBucket* found = find_legacy_bucket(doc, c.session, c.project);
    if (c.key == nullptr) {
      EXPECT_EQ(found, nullptr) << c.session << " " << c.project;
    } else {
      EXPECT_EQ(found, &doc.at(c.key)) << c.session << " " << c.project;
    }
  }
}

TEST(ChatQueueDocument, WrittenPrettyAndReplacedAtomically) {
  ChatQueueDocument doc;
  doc["ses_1"] = ChatQueueBucket{"ses_1", "", "one_by_one", {}};
  EXPECT_EQ(chat_queue_document_text(doc),
            "{\n"
            "  \"ses_1\": {\n"
            "    \"sessionId\": \"ses_1\",\n"
            "    \"projectId\": \"\",\n"
            "    \"mode\": \"one_by_one\",\n"
            "    \"items\": []\n"
            "  }\n"
            "}");
  doc["ses_2"] = ChatQueueBucket{"ses_2", "p", "merge", {full_item()}};

  auto dir = std::filesystem::temp_directory_path() / ("vq-queue-" + std::to_string(std::random_device{}()));
  auto path = dir / "core" / "chat_queues.json";
  write_chat_queue_document(path, doc);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), chat_queue_document_text(doc));
  EXPECT_EQ(parse_chat_queue_document(ss.str()), doc);
  EXPECT_FALSE(std::filesystem::exists(dir / "core" / "chat_queues.json.tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq
