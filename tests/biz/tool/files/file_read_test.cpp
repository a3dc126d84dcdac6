#include <gtest/gtest.h>

#include <fstream>

#include "biz/tool/files/file_ops.hpp"
#include "biz/tool/files/file_read.hpp"
#include "biz/tool/files/hash_lines.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/digest.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The whole-read bound as promised (8 MiB), written here rather than taken from the code: a bound
// changed by mistake fails these tests, and their files never grow with it.
constexpr std::uint64_t kBound = std::uint64_t{8} << 20;

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override { ws = fs::canonical(scratch.path()); }

  void put(const std::string& name, std::string_view bytes) {
    fs::create_directories((ws / name).parent_path());
    std::ofstream(ws / name, std::ios::binary) << bytes;
  }
  // `head`, then a hole (read as NUL bytes, costing no disk) up to `tail_at`, then `tail`.
  void put_sparse(const std::string& name, std::string_view head, std::uint64_t tail_at, std::string_view tail) {
    std::ofstream out(ws / name, std::ios::binary);
    out << head;
    out.seekp(static_cast<std::streamoff>(tail_at));
    out << tail;
  }
  std::string digest_of(const std::string& name) {
    std::error_code ec;
    return sha256_hex(read_file(ws / name, ec, kWholeReadBound, Links::follow).value_or(""));
  }

  ToolOutput read(json args) {
    return dispatch_file_job({"@velquine.core:file.hash_read", {ws, {}, std::nullopt}, std::move(args)});
  }
  ToolOutput read(const std::string& path, json extra) {
    extra["path"] = path;
    return read(std::move(extra));
  }
  // The message of a failed read, or "<ok>".
  std::string failure(const std::string& path, json extra = json::object()) {
    const ToolOutput out = read(path, std::move(extra));
    if (out.ok) return "<ok>";
    EXPECT_EQ(out.value, json::object());
    return out.message.value_or("<no message>");
  }
  json value(const std::string& path, json extra = json::object()) {
    ToolOutput out = read(path, std::move(extra));
    EXPECT_TRUE(out.ok) << out.message.value_or("");
    return out.value;
  }
  std::vector<std::string> hash_lines_of(const std::string& path, json extra) {
    return value(path, std::move(extra))["hashLines"].get<std::vector<std::string>>();
  }

  test::ScratchDir scratch;
  fs::path ws;
};

std::string anchored(std::size_t n, std::string_view text) {
  return std::to_string(n) + "#" + sha256_hex(text).substr(0, 3) + "| " + std::string(text);
}

TEST_F(FileReadTest, WholeFileAndWindows) {
  const std::string text = "one\ntwo\nthree\n";
  put("three.txt", text);
  const json whole = value("three.txt");
  EXPECT_EQ(whole, (json{{"path", "three.txt"},
                         {"bytes_read", text.size()},
                         {"content", text},
                         {"total_lines", 3},
                         {"eof", true},
                         {"remaining_lines", 0},
                         {"sha256", sha256_hex(text)},
                         {"fileSha256", sha256_hex(text)},
                         {"hashLines", {anchored(1, "one"), anchored(2, "two"), anchored(3, "three")}},
                         {"hashContent", anchored(1, "one") + "\n" + anchored(2, "two") + "\n" + anchored(3, "three")}}));

  const json second = value("three.txt", {{"offset", 2}, {"limit", 1}});
  EXPECT_EQ(second["content"], "two\n");
  EXPECT_EQ(second["eof"], false);
  EXPECT_EQ(second["remaining_lines"], 1);
  EXPECT_EQ(second["sha256"], sha256_hex("two\n"));
  EXPECT_EQ(second["fileSha256"], sha256_hex(text));

  const json past = value("three.txt", {{"offset", 10}});
  EXPECT_EQ(past["content"], "");
  EXPECT_EQ(past["hashLines"], json::array());
  EXPECT_EQ(past["eof"], false);
  EXPECT_EQ(past["remaining_lines"], 3);

  put("empty.txt", "");
  const json empty = value("empty.txt", {{"offset", 1}});
  EXPECT_EQ(empty["total_lines"], 0);
  EXPECT_EQ(empty["eof"], true);
  EXPECT_EQ(empty["sha256"], sha256_hex(""));

  // No final line feed: the last piece is a line; "\r\n" is shown and hashed without its terminator.
  put("crlf.txt", "a\r\nb");
  const json crlf = value("crlf.txt");
  EXPECT_EQ(crlf["hashLines"], (json{anchored(1, "a"), anchored(2, "b")}));
  EXPECT_EQ(crlf["bytes_read"], 4);
  EXPECT_EQ(crlf["content"], "a\r\nb");
  EXPECT_EQ(crlf["total_lines"], 2);
}

TEST_F(FileReadTest, Ranges) {
  put("three.txt", "one\ntwo\nthree\n");
  EXPECT_EQ(hash_lines_of("three.txt", {{"ranges", "1-2, 2-3"}}),
            (std::vector<std::string>{anchored(1, "one"), anchored(2, "two"), anchored(2, "two"), anchored(3, "three")}));
  EXPECT_EQ(hash_lines_of("three.txt", {{"ranges", "3,1"}}),
            (std::vector<std::string>{anchored(3, "three"), anchored(1, "one")}));
  EXPECT_EQ(hash_lines_of("three.txt", {{"ranges", "2-99"}, {"limit", 1}}),
            (std::vector<std::string>{anchored(2, "two"), anchored(3, "three")}));
  const json nothing = value("three.txt", {{"ranges", "5-9"}});
  EXPECT_EQ(nothing["hashLines"], json::array());
  EXPECT_EQ(nothing["eof"], false);
  // Every line once, in order: the file digest.
  const json all = value("three.txt", {{"ranges", "1-3"}});
  EXPECT_EQ(all["sha256"], all["fileSha256"]);
  EXPECT_EQ(value("three.txt", {{"ranges", "1-2"}})["sha256"], sha256_hex("one\ntwo\n"));
  // A null offset beside ranges is no offset.
  EXPECT_EQ(hash_lines_of("three.txt", {{"ranges", "2"}, {"offset", nullptr}}),
            (std::vector<std::string>{anchored(2, "two")}));
  // An unsigned number may carry one "+".
  EXPECT_EQ(hash_lines_of("three.txt", {{"ranges", "+2-+3"}}),
            (std::vector<std::string>{anchored(2, "two"), anchored(3, "three")}));

  std::string many;
  for (int i = 0; i < 33; ++i) many += "1,";
  const struct {
    json ranges;
    std::string message;
  } refusals[] = {
      {"0-2", "Error: invalid line number '0'."},
      {"1-x", "Error: invalid line number 'x'."},
      {"++2", "Error: invalid line number '++2'."},
      {"+-2", "Error: invalid line number '+'."},
      {"-3", "Error: invalid line number ''."},
      {"3-1", "Error: invalid range '3-1'."},
      {" , ", "Error: param.ranges did not contain any line ranges."},
      {"", "Error: param.ranges did not contain any line ranges."},
      {many, "Error: param.ranges supports at most 32 segments."},
      {5, "Error: param.ranges must be a string."},
  };
  for (const auto& r : refusals) EXPECT_EQ(failure("three.txt", {{"ranges", r.ranges}}), r.message) << r.ranges;
}

TEST_F(FileReadTest, ArgumentAndPathRefusals) {
  put("three.txt", "one\ntwo\nthree\n");
  fs::create_directory(ws / "dir");
  const std::string range = "Error: numeric parameter must be in 1..1000.";
  const std::string integer = "Error: numeric parameter must be an integer.";
  const struct {
    json args;
    std::string message;
  } cases[] = {
      {{{"path", "three.txt"}, {"limit", 0}}, range},
      {{{"path", "three.txt"}, {"limit", -1}}, integer},
      {{{"path", "three.txt"}, {"limit", 2.5}}, integer},
      {{{"path", "three.txt"}, {"limit", "5"}}, integer},
      {{{"path", "three.txt"}, {"limit", 1001}}, range},
      {{{"path", "three.txt"}, {"offset", 0}}, "Error: numeric parameter must be in 1..18446744073709551615."},
      {{{"path", "three.txt"}, {"offset", 1}, {"ranges", "1"}},
       "Error: param.offset and param.ranges are mutually exclusive."},
      {{{"path", "missing.txt"}, {"offset", 1}, {"ranges", "1"}}, "Error: File not found: 'missing.txt'."},
      {json::object(), "Error: Missing required parameter 'path'."},
      {{{"path", "   "}}, "Error: Missing required parameter 'path'."},
      {{{"path", 7}}, "Error: Missing required parameter 'path'."},
      {json::array(), "Error: Missing required parameter 'path'."},
      {{{"path", " missing.txt "}}, "Error: File not found: ' missing.txt '."},
      {{{"path", "../x"}}, "Error: path '../x' escapes the sandbox."},
      {{{"path", "dir"}},
       "Error: 'dir' is a directory, not a file. Call @velquine.core:file.list with 'path' to list directory contents "
       "(use @velquine.core:file.hash_read only on files)."},
  };
  for (const auto& c : cases) {
    const ToolOutput out = read(c.args);
    EXPECT_EQ(out, tool_output_error(c.message, json::object())) << c.args;
  }
  EXPECT_EQ(value("three.txt", {{"limit", nullptr}})["total_lines"], 3);
  EXPECT_EQ(value("three.txt", {{"limit", 1000}, {"offset", 3}})["content"], "three\n");
}

TEST_F(FileReadTest, LargeFilesAreWindowed) {
  std::string text;
  for (int i = 1; i <= 1500; ++i) text += "line " + std::to_string(i) + "\n";
  put("big.txt", text);
  const json first = value("big.txt");
  EXPECT_EQ(first["hashLines"].size(), 200u);
  EXPECT_EQ(first["remaining_lines"], 1300);
  EXPECT_EQ(first["eof"], false);
  const json tail = value("big.txt", {{"offset", 1001}, {"limit", 1000}});
  EXPECT_EQ(tail["hashLines"].size(), 500u);
  EXPECT_EQ(tail["hashLines"][0], anchored(1001, "line 1001"));
  EXPECT_EQ(tail["eof"], true);
}

// A file up to the whole-read bound is read as always; one past it is never held. Read without
// offset, limit or ranges it is described: its size, lines and digest, and how to read it in parts.
TEST_F(FileReadTest, AFilePastTheWholeReadBoundIsDescribed) {
  constexpr std::size_t kLine = 64 * 1024;
  const std::string line = std::string(kLine - 1, 'a') + "\n";
  std::string text;
  while (text.size() < kBound) text += line;
  ASSERT_EQ(text.size(), kBound);
  struct Row {
    std::string extra;  // appended to the bound's worth of lines
    bool described;
  };
  for (const Row& row : {Row{"", false}, Row{"b", true}}) {
    SCOPED_TRACE(row.extra.size());
    put("bound.txt", text + row.extra);
    const std::string digest = sha256_hex(text + row.extra);
    const std::uint64_t lines = kBound / kLine + row.extra.size();
    const json whole = value("bound.txt");
    EXPECT_EQ(whole["sha256"], digest);
    if (!row.described) {
      EXPECT_EQ(whole["content"], text);
      EXPECT_EQ(whole["total_lines"], lines);
      EXPECT_EQ(whole["hashLines"].size(), lines);
      continue;
    }
    const std::string size = std::to_string(kBound + 1);
    EXPECT_EQ(whole, (json{{"path", "bound.txt"},
                           {"kind", "large"},
                           {"byteCount", kBound + 1},
                           {"total_lines", lines},
                           {"sha256", digest},
                           {"content", "[Large file: bound.txt (" + size + " bytes, " + std::to_string(lines) +
                                           " lines, sha256=" + digest + ") — larger than 8388608 bytes, so not read "
                                           "whole; read it in parts with offset and limit, or ranges (at most "
                                           "8388608 bytes of lines per read)]"}}));
    // Read in parts it answers as any text.
    const json last = value("bound.txt", {{"offset", lines}});
    EXPECT_EQ(last["content"], "b");
    EXPECT_EQ(last["hashLines"], json::array({anchored(lines, "b")}));
    EXPECT_EQ(last["eof"], true);
    EXPECT_EQ(last["total_lines"], lines);
    EXPECT_EQ(last["sha256"], sha256_hex("b"));
    EXPECT_EQ(last["fileSha256"], digest);
  }
}

// Parts of a large file (sparse: its middle is a hole, one line of NUL bytes far past the bound)
// come in the order asked; a line longer than the bound cannot be shown, so the file is described.
TEST_F(FileReadTest, PartsOfALargeFile) {
  put_sparse("big.log", "first\nsecond\n", 48u << 20, "\nlast\n");
  const std::string digest = digest_of("big.log");
  EXPECT_EQ(value("big.log")["kind"], "large");
  EXPECT_EQ(value("big.log")["total_lines"], 4);
  EXPECT_EQ(value("big.log")["sha256"], digest);

  const json asked = value("big.log", {{"ranges", "4, 1-2"}});
  EXPECT_EQ(asked["content"], "last\nfirst\nsecond\n");
  EXPECT_EQ(asked["hashLines"], json::array({anchored(4, "last"), anchored(1, "first"), anchored(2, "second")}));
  EXPECT_EQ(asked["total_lines"], 4);
  EXPECT_EQ(asked["eof"], false);
  EXPECT_EQ(asked["remaining_lines"], 2);
  EXPECT_EQ(asked["sha256"], sha256_hex("last\nfirst\nsecond\n"));
  EXPECT_EQ(asked["fileSha256"], digest);
  const json tail = value("big.log", {{"offset", 4}});
  EXPECT_EQ(tail["content"], "last\n");
  EXPECT_EQ(tail["eof"], true);
  EXPECT_EQ(value("big.log", {{"offset", 3}, {"limit", 1}})["kind"], "large");
  EXPECT_EQ(value("big.log", {{"ranges", "9"}})["content"], "");
  EXPECT_EQ(failure("big.log", {{"ranges", "0-2"}}), "Error: invalid line number '0'.");
  put("small.txt", "a\n");
  EXPECT_EQ(failure("big.log", {{"limit", 0}}), failure("small.txt", {{"limit", 0}}));
}

// A read in parts of a large file returns at most the bound's worth of lines: the rest is read by
// the next part.
TEST_F(FileReadTest, PartsOfALargeFileStopAtTheBound) {
  constexpr std::size_t kLine = 1 << 20;
  const std::string line = std::string(kLine - 1, 'z') + "\n";
  std::string text;
  for (int i = 0; i < 12; ++i) text += line;
  put("lines.txt", text);
  const json first = value("lines.txt", {{"ranges", "1-12"}});
  EXPECT_EQ(first["hashLines"].size(), kBound / kLine);
  EXPECT_EQ(first["bytes_read"], kBound);
  EXPECT_EQ(first["eof"], false);
  EXPECT_EQ(first["remaining_lines"], 12 - kBound / kLine);
  const json rest = value("lines.txt", {{"offset", kBound / kLine + 1}, {"limit", 1000}});
  EXPECT_EQ(rest["bytes_read"], text.size() - kBound);
  EXPECT_EQ(rest["eof"], true);
  EXPECT_EQ(rest["fileSha256"], sha256_hex(text));
}

// Past the bound, images, databases and binary files answer as they do below it; a byte that is
// no UTF-8 at the very end still makes a file binary.
TEST_F(FileReadTest, OtherClassesPastTheWholeReadBound) {
  using namespace std::string_literals;
  const std::uint64_t far = kBound + 4096;
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\x40\0\0\0\xF0"s;
  put_sparse("huge.png", png, far, "end");
  const json image = value("huge.png");
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["width"], 320);
  EXPECT_EQ(image["height"], 240);
  EXPECT_EQ(image["byteCount"], far + 3);
  EXPECT_EQ(image["sha256"], digest_of("huge.png"));

  const std::string sqlite = "SQLite format 3\0"s + "\x10\0"s;
  put_sparse("huge.db", sqlite, far, "end");
  const json database = value("huge.db");
  EXPECT_EQ(database["kind"], "sqlite");
  EXPECT_EQ(database["byteCount"], far + 3);
  EXPECT_EQ(database["sqliteMetadata"]["pageSize"], 4096);

  put_sparse("tail.bin", "text\n", far, "\xff");
  const json binary = value("tail.bin", {{"ranges", "1"}});
  EXPECT_EQ(binary["kind"], "binary");
  EXPECT_EQ(binary["byteCount"], far + 1);
  EXPECT_EQ(binary["sha256"], digest_of("tail.bin"));
  // A sequence cut between two blocks of the read is still whole.
  put_sparse("cut.txt", "", (1 << 20) - 1, "\xE4\xB8\xAD\n" + std::string(kBound, 'x'));
  EXPECT_EQ(value("cut.txt")["kind"], "large");
}

TEST_F(FileReadTest, Images) {
  using namespace std::string_literals;
  put("logo.svg", "not really svg");
  put("shape", "\xEF\xBB\xBF \n<svg xmlns='http://www.w3.org/2000/svg'/>");
  put("doc.xml.txt", "<svg/>");
  std::string png = "\x89PNG\r\n\x1a\n"s + std::string(8, '\0') + "\x00\x00\x01\x00\x00\x00\x00\x20"s;
  put("img", png);
  put("x.png", "abcdefghijklmnop\x00\x00\x00\x05\x00\x00\x00\x07tail"s);
  put("short.png", "tiny");
  put("a.gif", "GIF89a\x10\x00\x20\x00"s);
  put("a.webp", "RIFF\0\0\0\0WEBPVP8X"s + std::string(8, '\0') + "\x09\x00\x00\x04\x00\x00"s);
  // SOI, an APP0 segment, fill bytes, then SOF0 with height 0x0102 and width 0x0304.
  put("a.jpg", "\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xFF\xC0\x00\x0B\x08\x01\x02\x03\x04\x01\x00\x00\x00\x00"s);

  const json svg = value("logo.svg", {{"ranges", "1"}});
  const std::string data = "not really svg";
  EXPECT_EQ(svg, (json{{"path", "logo.svg"},
                       {"kind", "image"},
                       {"mime", "image/svg+xml"},
                       {"width", nullptr},
                       {"height", nullptr},
                       {"byteCount", data.size()},
                       {"sha256", sha256_hex(data)},
                       {"attachment",
                        {{"type", "image"},
                         {"path", "logo.svg"},
                         {"absolutePath", (ws / "logo.svg").string()},
                         {"mime", "image/svg+xml"},
                         {"width", nullptr},
                         {"height", nullptr},
                         {"byteCount", data.size()},
                         {"sha256", sha256_hex(data)}}},
                       {"content", "[Image Attachment: logo.svg (image/svg+xml, 14 bytes)]"}}));
  EXPECT_EQ(value("shape", {{"ranges", "1"}})["mime"], "image/svg+xml");
  EXPECT_EQ(value("doc.xml.txt")["content"], "<svg/>");  // a text extension is never sniffed as SVG

  const struct {
    std::string file;
    std::string mime;
    json width, height;
  } images[] = {
      {"img", "image/png", 256, 32},  {"x.png", "image/png", 5, 7},     {"short.png", "image/png", nullptr, nullptr},
      {"a.gif", "image/gif", 16, 32}, {"a.webp", "image/webp", 10, 5}, {"a.jpg", "image/jpeg", 0x0304, 0x0102},
  };
  for (const auto& i : images) {
    const json v = value(i.file);
    EXPECT_EQ(v["kind"], "image") << i.file;
    EXPECT_EQ(v["mime"], i.mime) << i.file;
    EXPECT_EQ(v["width"], i.width) << i.file;
    EXPECT_EQ(v["height"], i.height) << i.file;
  }
}

TEST_F(FileReadTest, SqliteAndBinary) {
  using namespace std::string_literals;
  std::string db = "SQLite format 3\0"s + "\x00\x01"s + std::string(10, '\0') + "\x00\x00\x00\x2A"s;
  db.resize(56, '\0');
  db += "\x00\x00\x00\x02"s;
  put("data", db);
  const json sqlite = value("data");
  EXPECT_EQ(sqlite["kind"], "sqlite");
  EXPECT_EQ(sqlite["binary"], true);
  EXPECT_EQ(sqlite["sqliteMetadata"], (json{{"header", "SQLite format 3"},
                                            {"pageSize", 65536},
                                            {"pageCount", 42},
                                            {"encoding", "UTF-16le"},
                                            {"tables", json::array()}}));
  EXPECT_EQ(sqlite["content"], "[SQLite database: data (60 bytes, sha256=" + sha256_hex(db) +
                                   ") — use a SQLite-specific tool to inspect tables]");
  put("empty.db", "hello");
  EXPECT_EQ(value("empty.db")["sqliteMetadata"],
            (json{{"header", "SQLite format 3"},
                  {"pageSize", nullptr},
                  {"pageCount", nullptr},
                  {"encoding", nullptr},
                  {"tables", json::array()}}));

  const struct {
    std::string file;
    std::string bytes;
    std::string format;
  } binaries[] = {
      {"blob", "\xff\xfe\x00", "unknown"},
      {"pack", "PK\x03\x04rest", "zip"},
      {"a.tar.gz", "plain text", "tar.gz"},
      {"Report.PDF", "plain text", "pdf"},
      {"mod", "\0asm\x01"s, "unknown"},
      {"odd.bin", "\xc3\x28", "bin"},
  };
  for (const auto& b : binaries) {
    put(b.file, b.bytes);
    const json v = value(b.file);
    EXPECT_EQ(v["kind"], "binary") << b.file;
    EXPECT_EQ(v["format"], b.format) << b.file;
    EXPECT_EQ(v["content"], "[Binary file: " + b.file + " (" + std::to_string(b.bytes.size()) +
                                " bytes, sha256=" + sha256_hex(b.bytes) + ") — 请使用对应领域技能或专用工具处理]");
  }
  // A NUL byte inside valid UTF-8 keeps a file textual.
  put("nul.txt", "a\0b\n"s);
  EXPECT_EQ(value("nul.txt")["content"], "a\0b\n"s);
}

TEST_F(FileReadTest, JsonSummary) {
  json array = json::array();
  while (array.dump().size() <= 20000) array.push_back({{"id", array.size()}, {"name", "entry"}});
  put("list.json", array.dump());
  const json summary = value("list.json");
  EXPECT_EQ(summary["kind"], "json");
  EXPECT_EQ(summary["jsonSummary"]["type"], "array");
  EXPECT_EQ(summary["jsonSummary"]["arrayLength"], array.size());
  const std::string preview = json{array[0], array[1], array[2]}.dump(2);
  EXPECT_EQ(summary["jsonSummary"]["preview"], preview);
  EXPECT_EQ(summary["content"], preview);
  // With ranges the same file is read as text.
  EXPECT_EQ(value("list.json", {{"ranges", "1"}})["total_lines"], 1);

  json object = json::object();
  for (int i = 0; object.dump().size() <= 17000; ++i) object["k" + std::to_string(1000 + i)] = std::string(50, 'v');
  put("obj.json", object.dump());
  const json obj = value("obj.json")["jsonSummary"];
  EXPECT_EQ(obj["type"], "object");
  EXPECT_EQ(obj["topLevelKeys"].size(), object.size());
  EXPECT_EQ(obj["topLevelKeys"][0], "k1000");
  EXPECT_EQ(json::parse(obj["preview"].get<std::string>()).size(), 3u);

  // Too many lines, too small, or not JSON: read as text.
  put("lines.json", array.dump(1));
  EXPECT_TRUE(value("lines.json").contains("hashLines"));
  put("small.json", "[1,2,3]");
  EXPECT_TRUE(value("small.json").contains("hashLines"));
  put("broken.json", array.dump() + "]");
  EXPECT_TRUE(value("broken.json").contains("hashLines"));
}

TEST(HashLines, SplittingAndAnchors) {
  EXPECT_EQ(split_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string_view>{"a\n", "\n", "b"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a\n"}));
  EXPECT_EQ(line_text("x\r\n"), "x");
  EXPECT_EQ(line_text("x\r"), "x\r");
  EXPECT_EQ(hash_line(12, "abc\n"), "12#" + sha256_hex("abc").substr(0, 3) + "| abc");
  EXPECT_EQ(line_hash(""), "e3b");
}

}  // namespace
}  // namespace vq::tool::files
