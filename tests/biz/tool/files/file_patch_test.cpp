#include "biz/tool/files/file_patch.hpp"
#include "biz/tool/files/hash_lines.hpp"
#include "common/util/digest.hpp"
#include "support/file_job_fixture.hpp"

namespace vq::tool::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPatch = "@velquine.core:file.hash_patch";
constexpr const char* kPatchAlias = "@velquine.core:file.patch";

std::string hash_of(std::string_view line) { return sha256_hex(line).substr(0, 3); }
std::string anchor(std::size_t n, std::string_view line) { return std::to_string(n) + "#" + hash_of(line); }
std::string shown(std::size_t n, std::string_view line) { return anchor(n, line) + "| " + std::string(line); }

std::string numbered(std::size_t from, std::size_t to, std::string_view eol = "\n") {
  std::string text;
  for (std::size_t k = from; k <= to; ++k) text += "line " + std::to_string(k) + std::string(eol);
  return text;
}
std::string line_of(std::size_t k) { return "line " + std::to_string(k); }

class FilePatchTest : public test::FileJobTest {
 protected:
  ToolOutput patch(json args) {
    if (!args.contains("path")) args["path"] = "f.txt";
    return run(kPatch, std::move(args));
  }
  json patched(json args) {
    ToolOutput out = patch(std::move(args));
    EXPECT_TRUE(out.ok) << out.message.value_or("");
    return out.value;
  }
  std::string refused(json args) {
    if (!args.contains("path")) args["path"] = "f.txt";
    return failure(kPatch, std::move(args));
  }
};

TEST_F(FilePatchTest, AnchorReplacesOneLine) {
  put("f.txt", "a\nb\nc\n");
  const std::string after = "a\nB\nc\n";
  EXPECT_EQ(patched({{"start_anchor", anchor(2, "b")}, {"new_text", "B"}}),
            (json{{"path", "f.txt"},
                  {"mode", "hash_anchor"},
                  {"start_line", 2},
                  {"end_line", 2},
                  {"relocated_from", nullptr},
                  {"updatedHashLines", {shown(1, "a"), shown(2, "B"), shown(3, "c")}},
                  {"bytes_written", after.size()},
                  {"total_lines", 3},
                  {"sha256", sha256_hex(after)},
                  {"verified_on_disk", true}}));
  EXPECT_EQ(text("f.txt"), after);
}

TEST_F(FilePatchTest, AnchorFormsAccepted) {
  put("f.txt", "a\nb\nc");
  std::string upper = shown(2, "b");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A whole copied hash line in upper case, the camelCase keys, the full digest as hash.
  EXPECT_EQ(patched({{"startAnchor", " " + upper + " "}, {"newText", "b2\n"}})["start_line"], 2);
  EXPECT_EQ(text("f.txt"), "a\nb2\nc");
  EXPECT_EQ(run(kPatchAlias, {{"path", "f.txt"}, {"start_anchor", "3#" + sha256_hex("c")}, {"new_text", "c2"}}).ok,
            true);
  EXPECT_EQ(text("f.txt"), "a\nb2\nc2");
  // A range with both anchors, replaced by more lines; the file had no final newline.
  EXPECT_EQ(patched({{"start_anchor", anchor(1, "a")}, {"end_anchor", anchor(2, "b2")}, {"new_text", "x\ny\nz\n"}})
                ["end_line"],
            2);
  EXPECT_EQ(text("f.txt"), "x\ny\nz\nc2");
}

TEST_F(FilePatchTest, AnchorRefusals) {
  put("f.txt", "a\nb\nc\n");
  fs::create_directory(ws / "dir");
  put("bin.txt", "\xff\xfe\n");
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {{{"path", ""}}, "Error: Missing required parameter 'path'."},
      {{{"start_anchor", "1#abc"}}, "Error: Missing required parameter 'new_text'."},
      {{{"start_anchor", " 12abc "}, {"new_text", ""}}, "Error: anchor '12abc' must look like '<line>#<hash>'."},
      {{{"start_anchor", "0#abc"}, {"new_text", ""}}, "Error: invalid anchor line '0' in '0#abc'."},
      {{{"start_anchor", "x #abc"}, {"new_text", ""}}, "Error: invalid anchor line 'x' in 'x #abc'."},
      {{{"start_anchor", "-1#abc"}, {"new_text", ""}}, "Error: invalid anchor line '-1' in '-1#abc'."},
      {{{"start_anchor", "4#"}, {"new_text", ""}}, "Error: anchor '4#' is missing its line hash."},
      {{{"start_anchor", "4# | text"}, {"new_text", ""}}, "Error: anchor '4# | text' is missing its line hash."},
      {{{"start_anchor", anchor(1, "a")}, {"end_anchor", "2"}, {"new_text", ""}},
       "Error: anchor '2' must look like '<line>#<hash>'."},
      {{{"start_anchor", anchor(3, "c")}, {"end_anchor", anchor(2, "b")}, {"new_text", ""}},
       "Error: start anchor line 3 is after end anchor line 2 in 'f.txt'."},
      // A line number may carry one "+", as in file.hash_read's ranges.
      {{{"start_anchor", "+" + anchor(3, "c")}, {"end_anchor", anchor(2, "b")}, {"new_text", ""}},
       "Error: start anchor line 3 is after end anchor line 2 in 'f.txt'."},
      {{{"start_anchor", "++3#abc"}, {"new_text", ""}}, "Error: invalid anchor line '++3' in '++3#abc'."},
      {{{"start_anchor", "+-1#abc"}, {"new_text", ""}}, "Error: invalid anchor line '+-1' in '+-1#abc'."},
      {{{"path", "nope.txt"}, {"start_anchor", "1#abc"}, {"new_text", ""}}, "Error: File not found: 'nope.txt'."},
      {{{"path", "dir"}, {"start_anchor", "1#abc"}, {"new_text", ""}}, "Error: File not found: 'dir'."},
      {{{"path", "../f.txt"}, {"start_anchor", "1#abc"}, {"new_text", ""}},
       "Error: path '../f.txt' escapes the sandbox."},
      {{{"path", "bin.txt"}, {"start_anchor", "1#abc"}, {"new_text", ""}},
       "Error: failed to read 'bin.txt' (stream did not contain valid UTF-8)."},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.args), c.message) << c.args.dump();
  EXPECT_EQ(text("f.txt"), "a\nb\nc\n");
}

TEST_F(FilePatchTest, AnchorsRelocateWithinReach) {
  const std::string original = numbered(1, 40);
  put("f.txt", original);
  const std::string start = anchor(10, line_of(10));
  const std::string end = anchor(11, line_of(11));
  put("f.txt", "new 1\nnew 2\n" + original);
  const json out = patched({{"start_anchor", start}, {"end_anchor", end}, {"new_text", "joined"}});
  EXPECT_EQ(out["start_line"], 12);
  EXPECT_EQ(out["end_line"], 13);
  EXPECT_EQ(out["relocated_from"], (json{{"start_line", 10}, {"end_line", 11}}));
  EXPECT_EQ(out["updatedHashLines"],
            (json{shown(9, "line 7"), shown(10, "line 8"), shown(11, "line 9"), shown(12, "joined"),
                  shown(13, "line 12"), shown(14, "line 13"), shown(15, "line 14")}));
  EXPECT_EQ(text("f.txt"), "new 1\nnew 2\n" + numbered(1, 9) + "joined\n" + numbered(12, 40));
}

TEST_F(FilePatchTest, MismatchReportsTheFirstWrongAnchorWithContext) {
  // The true place of line 2 lies 30 lines below its anchor: too far to relocate.
  put("f.txt", numbered(1, 50));
  const std::string start = anchor(2, line_of(32));
  const ToolOutput far = patch({{"start_anchor", start}, {"new_text", "x"}});
  ASSERT_FALSE(far.ok);
  std::vector<std::string> context;
  for (std::size_t k = 1; k <= 7; ++k) context.push_back(shown(k, line_of(k)));
  std::string message = "[ANCHOR_MISMATCH] line 2 expected hash #" + hash_of(line_of(32)) + ", actual #" +
                        hash_of(line_of(2)) + "\nCurrent lines around target:";
  for (const std::string& c : context) message += "\n" + c;
  EXPECT_EQ(*far.message, message);
  EXPECT_EQ(far.value, (json{{"contextHashLines", context}, {"total_lines", 50}}));

  // The start anchor holds, the end anchor lies beyond the file: both windows in the context.
  const ToolOutput beyond = patch({{"start_anchor", anchor(1, line_of(1))}, {"end_anchor", "60#abc"}, {"new_text", ""}});
  ASSERT_FALSE(beyond.ok);
  EXPECT_TRUE(beyond.message->starts_with("[ANCHOR_MISMATCH] line 60 expected hash #abc, actual #out-of-range\n"))
      << *beyond.message;
  EXPECT_EQ(beyond.value["contextHashLines"].size(), 6u + 6u);
  EXPECT_EQ(beyond.value["contextHashLines"].back(), shown(50, line_of(50)));
  const ToolOutput huge = patch({{"start_anchor", "18446744073709551615#abc"}, {"new_text", ""}});
  EXPECT_TRUE(huge.message->starts_with("[ANCHOR_MISMATCH] line 18446744073709551615 expected hash #abc, actual "
                                        "#out-of-range\n"));
  // A hash of fewer than 3 characters never matches.
  EXPECT_FALSE(patch({{"start_anchor", "1#" + hash_of(line_of(1)).substr(0, 2)}, {"new_text", "x"}}).ok);
  EXPECT_EQ(text("f.txt"), numbered(1, 50));
}

TEST_F(FilePatchTest, AmbiguousRelocationIsAMismatch) {
  put("f.txt", "same\nsame\nother\n");
  EXPECT_FALSE(patch({{"start_anchor", "3#" + hash_of("same")}, {"new_text", "x"}}).ok);
  EXPECT_EQ(text("f.txt"), "same\nsame\nother\n");
}

TEST_F(FilePatchTest, LineEndingsAndDeletion) {
  put("f.txt", "a\r\nb\nc\r\n");
  patched({{"start_anchor", anchor(2, "b")}, {"new_text", "x\ny"}});
  EXPECT_EQ(text("f.txt"), "a\r\nx\r\ny\r\nc\r\n");
  put("f.txt", "a\nb\nc\n");
  EXPECT_EQ(patched({{"start_anchor", anchor(1, "a")}, {"end_anchor", anchor(2, "b")}, {"new_text", ""}})
                ["updatedHashLines"],
            json{shown(1, "c")});
  EXPECT_EQ(text("f.txt"), "c\n");
  const json emptied = patched({{"start_anchor", anchor(1, "c")}, {"new_text", ""}});
  EXPECT_EQ(text("f.txt"), "");
  EXPECT_EQ(emptied["total_lines"], 0);
  EXPECT_EQ(emptied["updatedHashLines"], json::array());
}

TEST_F(FilePatchTest, LongUpdatesShowBothEndsOnly) {
  put("f.txt", "a\nb\n");
  std::string many;
  for (int k = 1; k <= 40; ++k) many += "n" + std::to_string(k) + "\n";
  const json lines = patched({{"start_anchor", anchor(1, "a")}, {"new_text", many}})["updatedHashLines"];
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], shown(1, "n1"));
  EXPECT_EQ(lines[14], shown(15, "n15"));
  EXPECT_EQ(lines[15], shown(27, "n27"));
  EXPECT_EQ(lines[29], shown(41, "b"));
}

TEST_F(FilePatchTest, TextStrategies) {
  struct Case {
    std::string file, old_text, new_text, strategy, result;
  };
  const Case cases[] = {
      {"one two three\n", "two", "2", "exact", "one 2 three\n"},
      {"a\r\nb\r\nc\r\n", "a\nb\n", "x\ny\n", "newline-normalized", "x\r\ny\r\nc\r\n"},
      {"a\nb\n", "a\r\nb", "z", "newline-normalized", "z\n"},
      {"  foo  \n  bar\t\nbaz\n", "  foo\n  bar\n", "  FOO\n", "line-trimmed", "  FOO\nbaz\n"},
      {"  foo  \r\n  bar\t\r\nbaz\r\n", "  foo\n  bar", "x\ny\n\n", "line-trimmed", "x\r\ny\r\nbaz\r\n"},
      {"keep\n  foo \nend", "  foo\t", "", "line-trimmed", "keep\nend"},
      {"keep\n  foo ", "  foo\t", "bar", "line-trimmed", "keep\nbar"},
  };
  for (const Case& c : cases) {
    put("f.txt", c.file);
    EXPECT_EQ(patched({{"old_text", c.old_text}, {"newText", c.new_text}}),
              (json{{"path", "f.txt"}, {"replacements", 1}, {"matchedBy", c.strategy}}))
        << c.old_text;
    EXPECT_EQ(text("f.txt"), c.result) << c.old_text;
  }
}

TEST_F(FilePatchTest, TextRefusals) {
  put("f.txt", "x = 1\nx = 1\n  indented\n");
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {{{"new_text", "y"}}, "Error: Missing required parameter 'old_text'."},
      {{{"old_text", ""}, {"new_text", "y"}}, "Error: Parameter 'old_text' cannot be empty."},
      {{{"oldText", "x"}}, "Error: Missing required parameter 'new_text'."},
      {{{"path", "nope"}, {"old_text", "x"}, {"new_text", "y"}}, "Error: File not found: 'nope'."},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.args), c.message) << c.args.dump();
  EXPECT_EQ(patch({{"old_text", "x = 1"}, {"new_text", "y"}}),
            tool_output_error("Error: Specified 'old_text' matched 2 times in 'f.txt'. Ambiguous replacement rejected. "
                              "Original file untouched.",
                              {{"replacements", 0}}));
  // Indentation is not forgiven by the trimmed-lines strategy.
  EXPECT_FALSE(patch({{"old_text", "indented  \n"}, {"new_text", "y"}}).ok);
  EXPECT_EQ(text("f.txt"), "x = 1\nx = 1\n  indented\n");
}

TEST_F(FilePatchTest, NotFoundReportWhenTheFirstLineExists) {
  const std::string file = "fn main() {\n    let x = 1;\n}\n";
  put("m.rs", file);
  const std::vector<std::string> context{shown(1, "fn main() {"), shown(2, "    let x = 1;"), shown(3, "}")};
  const std::string summary = "old_text 首行「fn main() {」出现在第 1 行，但后续行与文件不一致";
  const ToolOutput out = run(kPatch, {{"path", "m.rs"}, {"old_text", "fn main() {\n    let y = 2;\n"}, {"new_text", ""}});
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(*out.message,
            "Error: Specified 'old_text' was not found in 'm.rs'. Original file untouched.\n"
            "expected (first 120 chars of old_text): fn main() {\\n    let y = 2;\\n\n"
            "actual: " + summary + "\n"
            "actual (closest lines):\n"
            "  1: fn main() {\n"
            "latest file sha256: " + sha256_hex(file) + "\n"
            "Current lines around target:\n" + context[0] + "\n" + context[1] + "\n" + context[2] + "\n"
            "hint: retry @velquine.core:file.hash_patch using start_anchor/end_anchor (or exact old_text from Current "
            "lines around target), or run file.hash_read('m.rs') to read more context.");
  EXPECT_EQ(out.value, (json{{"replacements", 0},
                             {"path", "m.rs"},
                             {"fileSha256", sha256_hex(file)},
                             {"contextHashLines", context},
                             {"expected",
                              {{"oldTextPreview", "fn main() {\n    let y = 2;\n"},
                               {"truncated", false},
                               {"firstLine", "fn main() {"}}},
                             {"actual",
                              {{"firstLineAt", 1},
                               {"closestLines", {{{"line", 1}, {"text", "fn main() {"}}}},
                               {"summary", summary}}}}));
  EXPECT_EQ(test::read_text(ws / "m.rs"), file);
}

TEST_F(FilePatchTest, NotFoundSummaries) {
  std::string lines;
  for (int k = 1; k <= 20; ++k) lines += "filler " + std::to_string(k) + "\n";
  put("f.txt", lines + "let value = compute();   \nunrelated\n");
  const ToolOutput near = patch({{"old_text", "\n  let valve = compute(1);\nmore"}, {"new_text", ""}});
  ASSERT_FALSE(near.ok);
  EXPECT_EQ(near.value["actual"]["summary"],
            "old_text 首行「let valve = compute(1);」在当前文件中不存在，最接近第 21 行「let value = compute();   」");
  EXPECT_EQ(near.value["actual"]["firstLineAt"], nullptr);
  EXPECT_EQ(near.value["actual"]["closestLines"][0], (json{{"line", 21}, {"text", "let value = compute();"}}));
  EXPECT_EQ(near.value["contextHashLines"].size(), 7u);  // lines 16 to 22 around line 21
  EXPECT_NE(near.message->find("\n  21: let value = compute();\n  1: filler 1\n  2: filler 2\nlatest file sha256: "), std::string::npos);

  put("f.txt", "abc\n");
  const std::string long_old(130, 'q');
  const ToolOutput none = patch({{"old_text", long_old}, {"new_text", ""}});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value["actual"]["summary"],
            "old_text 首行「" + std::string(120, 'q') + "」在当前文件中不存在，也没有相近行");
  EXPECT_EQ(none.value["expected"], (json{{"oldTextPreview", std::string(120, 'q')},
                                          {"truncated", true},
                                          {"firstLine", std::string(120, 'q')}}));
  EXPECT_NE(none.message->find(": " + std::string(120, 'q') + "…\nactual: "), std::string::npos);
  EXPECT_EQ(none.message->find("closest lines"), std::string::npos);
}

TEST(PatchPieces, ContextAndTruncation) {
  const std::vector<std::string_view> lines{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                                            "15", "16", "17", "18", "19", "20"};
  const auto numbers = [&](std::size_t a, std::size_t b) {
    std::vector<std::string> out;
    for (const std::string& s : context_hash_lines(lines, a, b)) out.push_back(s.substr(0, s.find('#')));
    return out;
  };
  EXPECT_EQ(numbers(0, 0), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(numbers(3, 5), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(numbers(2, 99).size(), 13u);
  EXPECT_TRUE(context_hash_lines({}, 1, 1).empty());
  EXPECT_EQ(display_truncate(std::string(120, 'x')), std::string(120, 'x'));
  EXPECT_EQ(display_truncate(std::string(121, 'x')), std::string(120, 'x') + "…");
  EXPECT_EQ(display_truncate("文" + std::string(120, 'x')), "文" + std::string(119, 'x') + "…");
}

}  // namespace
}  // namespace vq::tool::files
