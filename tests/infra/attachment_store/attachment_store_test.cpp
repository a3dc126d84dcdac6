#include "infra/attachment_store/attachment_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/util/time.hpp"
#include "domain/fs/layout.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::attachments {
namespace {

namespace fs = std::filesystem;
using test::error_of;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AttachmentId, ValidityRules) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"att_a", true},
      {"att_", false},
      {"att_" + std::string(76, 'x'), true},   // 80 characters
      {"att_" + std::string(77, 'x'), false},  // 81 characters
      {"att_Ab_09", true},
      {"ATT_abc", false},
      {"att_a-b", false},
      {"att_a.b", false},
      {"att_a/b", false},
      {"att_..", false},
      {"xatt_abc", false},
      {"att_\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(layout::is_attachment_id(c.id), c.valid) << c.id;
}

TEST(AttachmentId, FormatAndHash) {
  EXPECT_EQ(format_attachment_id(0, 0), "att_000000000000");
  EXPECT_EQ(format_attachment_id(0x18c2a3b4f5e, 0x1f), "att_18c2a3b4f5e001f");
  EXPECT_EQ(format_attachment_id(1, 0x12345), "att_0000000112345");
  EXPECT_EQ(format_attachment_id(-5, 2), "att_000000000002");

  EXPECT_EQ(attachment_content_hash(""), "000000000000150500000000");
  EXPECT_EQ(attachment_content_hash("a"), "000000000002b5c400000001");
  EXPECT_EQ(attachment_content_hash("hello world"), "bf169756f8c653450000000b");
}

TEST(AttachmentStore, SaveWritesContentAndPrettyMetadata) {
  test::ScratchDir d;
  const StoredAttachment a = save_attachment(d.path(), "notes.txt", " text/plain ", "hello world");
  const StoredAttachment b = save_attachment(d.path(), "", "  ", "");
  ASSERT_TRUE(layout::is_attachment_id(a.id));
  EXPECT_NE(a.id, b.id);
  // Same clock prefix or not, the counter keeps the last four digits apart.
  EXPECT_NE(a.id.substr(a.id.size() - 4), b.id.substr(b.id.size() - 4));

  EXPECT_EQ(a.mime_type, " text/plain ");  // kept as given
  EXPECT_EQ(b.mime_type, "application/octet-stream");
  EXPECT_EQ(b.size_bytes, 0u);
  EXPECT_EQ(b.content_hash, "000000000000150500000000");
  EXPECT_GT(a.created_at_unix_ms, 0);

  EXPECT_EQ(slurp(d / "attachments" / a.id), "hello world");
  EXPECT_EQ(slurp(d / "attachments" / ("." + a.id + ".json")),
            "{\n  \"id\": \"" + a.id + "\",\n  \"name\": \"notes.txt\",\n  \"mime_type\": \" text/plain \",\n" +
                "  \"size_bytes\": 11,\n  \"content_hash\": \"bf169756f8c653450000000b\",\n" +
                "  \"created_at_unix_ms\": " + std::to_string(a.created_at_unix_ms) + "\n}");
  EXPECT_FALSE(fs::exists(d / "attachments" / ("." + a.id + ".json.tmp")));

  // Metadata round trip through the lookup.
  const LoadedAttachment back = read_stored_attachment(d.path(), a.id);
  EXPECT_EQ(back.bytes, "hello world");
  ASSERT_TRUE(back.record);
  EXPECT_EQ(*back.record, a);
}

TEST(AttachmentStore, SaveFailures) {
  test::ScratchDir d;
  put(d / "attachments", "a file where the folder belongs");
  EXPECT_EQ(error_of([&] { save_attachment(d.path(), "x", "", "data"); }).rfind("failed to create attachments dir: ", 0),
            0u);

  // Metadata that cannot be written takes the content file with it.
  test::ScratchDir e;
  const std::string text = error_of([&] { save_attachment(e.path(), "bad \xff name", "", "data"); });
  EXPECT_EQ(text.rfind("failed to save attachment metadata: failed to encode ", 0), 0u) << text;
  EXPECT_TRUE(fs::is_empty(e / "attachments"));
}

// The id and time are the upload's start, and a failed write names attachments/<id>.
TEST(AttachmentStore, AnUploadTakesItsIdFirstAndFailuresNameIt) {
  test::ScratchDir d;
  AttachmentWriter writer(d.path());
  ASSERT_TRUE(layout::is_attachment_id(writer.id()));
  const std::int64_t started = unix_ms();
  while (unix_ms() == started) std::this_thread::yield();  // the commit comes in a later millisecond
  writer.write("data");
  const fs::path content = d / "attachments" / writer.id();
  fs::create_directories(content / "taken");
  const std::string text = error_of([&] { writer.commit("x", ""); });
  EXPECT_EQ(text.rfind("failed to write attachment " + content.string() + ": ", 0), 0u) << text;
  EXPECT_TRUE(fs::is_directory(content / "taken"));
  EXPECT_FALSE(fs::exists(d / "attachments" / ("." + writer.id() + ".json")));

  AttachmentWriter next(d.path());
  const std::string id = next.id();
  const std::int64_t made = unix_ms();
  while (unix_ms() == made) std::this_thread::yield();
  const StoredAttachment stored = next.commit("y", "");
  EXPECT_EQ(stored.id, id);
  EXPECT_LE(stored.created_at_unix_ms, made);
}

TEST(AttachmentLookup, FailuresAndLinks) {
  test::ScratchDir d;
  const fs::path store = d / "attachments";
  EXPECT_EQ(error_of([&] { read_stored_attachment(d.path(), "att_x"); }).rfind(
                "[NOT_FOUND] attachment store is unavailable: ", 0),
            0u);

  put(d / "outside.txt", "secret");
  put(store / "att_plain", "plain");
  put(store / "real_target", "inside");
  fs::create_symlink(d / "outside.txt", store / "att_out");
  fs::create_symlink("real_target", store / "att_in");
  put(store / "att_mismatch", "m");
  put(store / ".att_mismatch.json", R"({"id":"att_other","name":"n","mime_type":"t","size_bytes":1,"content_hash":"h","created_at_unix_ms":0})");
  put(store / "att_badjson", "b");
  put(store / ".att_badjson.json", "{not json");
  put(store / "att_broken", "b");
  fs::create_symlink("nowhere.json", store / ".att_broken.json");
  put(store / "att_metaout", "m");
  put(d / "meta.json", R"({"id":"att_metaout","name":"n","mime_type":"t","size_bytes":1,"content_hash":"h","created_at_unix_ms":0})");
  fs::create_symlink(d / "meta.json", store / ".att_metaout.json");
  put(store / "att_short", "s");
  put(store / ".att_short.json", R"({"id":"att_short"})");

  const struct {
    std::string id;
    std::string error;  // a prefix; "" when the lookup succeeds
  } cases[] = {
      {"att_a/b", "[INVALID_ARGUMENT] invalid attachment id"},
      {"att_a.b", "[INVALID_ARGUMENT] invalid attachment id"},
      {"att_a-b", "[INVALID_ARGUMENT] invalid attachment id"},
      {"../outside.txt", "[INVALID_ARGUMENT] invalid attachment id"},
      {"att_missing", "[NOT_FOUND] attachment not found: No such file or directory"},
      {"att_out", "[PERMISSION_DENIED] attachment escapes its store"},
      {"att_mismatch", "[IO_ERROR] attachment metadata id mismatch"},
      {"att_badjson", "[IO_ERROR] invalid attachment metadata: key must be a string at line 1 column 2"},
      {"att_broken", "[IO_ERROR] cannot resolve attachment metadata: No such file or directory"},
      {"att_metaout", "[PERMISSION_DENIED] attachment metadata escapes its store"},
      {"att_short", "[IO_ERROR] invalid attachment metadata: missing field `name`"},
      {"att_plain", ""},
      {"att_in", ""},
  };
  for (const auto& c : cases) {
    const std::string got = error_of([&] { read_stored_attachment(d.path(), c.id); });
    if (c.error.empty()) EXPECT_EQ(got, "<no error>") << c.id;
    else EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.id << ": " << got;
  }

  // A link inside the store is followed; missing metadata is no metadata.
  FileAttachmentStore loader(d.path());
  const LoadedAttachment in = loader.read_stored_attachment("att_in");
  EXPECT_EQ(in.bytes, "inside");
  EXPECT_FALSE(in.record);
  EXPECT_EQ(slurp(d / "outside.txt"), "secret");
}

}  // namespace
}  // namespace vq::attachments
