// The browser tools: the trusted-session preamble, argument checks and what reaches the
// driver, the key grammar, and the workspace rules of upload, download and screenshot.
#include "biz/tool/browser/browser_tools.hpp"

#include "support/error_of.hpp"
#include "support/fake_browser_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vq::tool::browser_tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class BrowserToolsTest : public ::testing::Test {
 protected:
  ToolCallContext context() {
    ToolCallContext c;
    c.session_id = "s1";
    c.turn_id = "t1";
    c.call_id = "call-1";
    c.workspace_root = workspace_;
    return c;
  }
  ToolOutput run(const std::string& tool, json args, std::optional<ToolCallContext> ctx = std::nullopt,
                 bool bound = true) {
    if (bound && !ctx) ctx = context();
    return rt_->block_on(
        execute_browser_tool({driver_, nullptr, nullptr}, ctx, "@velquine.core:browser." + tool, std::move(args)));
  }
  std::string failure(const std::string& tool, json args) {
    const ToolOutput out = run(tool, std::move(args));
    return out.ok ? "<ok>" : out.message.value_or("");
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<test::FakeBrowserDriver> driver_ = std::make_shared<test::FakeBrowserDriver>();
  test::ScratchDir dir_;
  fs::path workspace_ = fs::canonical(dir_.path()) / "ws";
};

TEST_F(BrowserToolsTest, DefinitionsAndIds) {
  const auto defs = browser_tool_definitions();
  ASSERT_EQ(defs.size(), 13u);
  for (const auto& d : defs) {
    EXPECT_TRUE(is_browser_tool_id(d.name));
    EXPECT_EQ(d.parametersSchema.at("additionalProperties"), false);
    EXPECT_TRUE(d.parametersSchema.at("properties").contains("driver")) << d.name;
  }
  EXPECT_EQ(defs[3].parametersSchema.at("required"), json::array({"url"}));
  EXPECT_FALSE(is_browser_tool_id("browser.open"));
}

TEST_F(BrowserToolsTest, PreambleAndArgumentRefusals) {
  EXPECT_EQ(run("open", json::object(), std::nullopt, false).message,
            "[UNAUTHENTICATED] browser tools require a trusted session; direct tool RPC cannot drive a browser");
  struct Case {
    std::string tool;
    json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"open",
       {{"sessionId", "s1"}},
       "[INVALID_ARGUMENT] browser session is taken from the trusted turn, not tool arguments"},
      {"open", {{"tabId", 0}}, "[INVALID_ARGUMENT] tabId must be a non-empty string or positive integer"},
      {"open", {{"tabId", 2.5}}, "[INVALID_ARGUMENT] tabId must be a non-empty string or positive integer"},
      {"open", {{"tabId", true}}, "[INVALID_ARGUMENT] tabId must be a string"},
      {"open",
       {{"driver", "chrome"}},
       "[INVALID_ARGUMENT] unsupported browser driver 'chrome'; use builtin, relay or auto"},
      {"open", {{"url", "ftp://x"}}, "[INVALID_ARGUMENT] url must start with http://, https://, data: or about:blank"},
      {"open",
       {{"url", "data:text/html,x"}, {"driver", "relay"}},
       "[PROTECTED_URL] scheme 'data:' is blocked in browser relay"},
      {"open", {{"proxy", ""}}, "[INVALID_ARGUMENT] proxy must be a non-empty string when provided"},
      {"goto", json::object(), "[INVALID_ARGUMENT] url is required"},
      {"read", {{"maxChars", 0}}, "[INVALID_ARGUMENT] maxChars must be a positive integer (clamped to 200..=30000)"},
      {"query", {{"selector", "a"}, {"limit", 0}}, "[INVALID_ARGUMENT] limit must be a positive integer (1..=50)"},
      {"query",
       {{"selector", "a"}, {"attributes", json::array({"onclick"})}},
       "[INVALID_ARGUMENT] unsupported query attribute 'onclick'; allowed: href, src, aria-label, title, alt, role, "
       "data-testid, type, value, placeholder, disabled, aria-expanded, aria-selected"},
      {"click", {{"x", 1}}, "[INVALID_ARGUMENT] click requires ref, text/byText, selector or both x and y"},
      {"click", {{"x", 1}, {"y", "2"}}, "[INVALID_ARGUMENT] y must be a finite number"},
      {"scroll", {{"direction", "Down"}}, "[INVALID_ARGUMENT] unknown direction 'Down'; use down/up/top/bottom"},
      {"scroll", {{"deltaY", "5"}}, "[INVALID_ARGUMENT] deltaY must be a finite number"},
      {"tabs", {{"action", "attach"}}, "[INVALID_ARGUMENT] tabId is required for browser.tabs action 'attach'"},
      {"tabs",
       {{"action", "pin"}},
       "[INVALID_ARGUMENT] unsupported browser.tabs action 'pin'; use list, activate, close, attach or detach"},
      {"upload", json::object(), "[INVALID_ARGUMENT] files or path is required for browser.upload"},
      {"upload", {{"files", json::array({"../outside.txt"})}}, "[PERMISSION_DENIED] "},
      {"download", json::object(),
       "[INVALID_ARGUMENT] browser.download requires at least one of triggerRef, triggerSelector, triggerText or url"},
      {"download",
       {{"url", "https://x/f"}, {"filename", "../x"}},
       "[PERMISSION_DENIED] filename '../x' must not contain path separators or traversal"},
      {"screenshot", {{"format", "gif"}}, "[INVALID_ARGUMENT] unsupported screenshot format 'gif'; use png or jpeg"},
      {"screenshot", {{"quality", 101}}, "[INVALID_ARGUMENT] quality must be an integer in 1..=100"},
  };
  for (const auto& c : cases) {
    const std::string got = failure(c.tool, c.args);
    EXPECT_TRUE(got.starts_with(c.message)) << c.tool << " " << c.args.dump() << ": " << got;
  }
  EXPECT_TRUE(driver_->calls().empty());
}

TEST_F(BrowserToolsTest, WhatReachesTheDriver) {
  EXPECT_EQ(run("read", {{"maxChars", 50}}).value.at("sessionId"), "s1");
  EXPECT_EQ(driver_->last().at("maxChars"), 200);
  run("read", {{"maxChars", 999999}, {"tabId", "  "}});
  EXPECT_EQ(driver_->last().at("maxChars"), 30000);
  run("query", {{"selector", "a"}, {"limit", 80}, {"attributes", json::array({"HREF", "href", " title "})}});
  EXPECT_EQ(driver_->last().at("limit"), 50);
  EXPECT_EQ(driver_->last().at("attributes"), json::array({"href", "title"}));
  run("click", {{"text", "Go"}, {"hover", true}, {"waitMs", 50000}});
  EXPECT_EQ(driver_->last().at("op"), "click_with_wait");
  EXPECT_EQ(driver_->last().at("waitMs"), 10000);
  run("scroll", {{"direction", "top"}});
  EXPECT_EQ(driver_->last().at("deltaY"), -1000000);
  const ToolOutput opened = run("open", {{"url", "HTTPS://Example.com"}, {"reason", ""}, {"presentToUser", false}});
  EXPECT_EQ(opened.value.at("presentToUser"), true);
  EXPECT_EQ(opened.value.at("reason"), nullptr);
  EXPECT_EQ(driver_->last().at("url"), "HTTPS://Example.com");
  const json tabs = run("tabs", {{"action", "detach"}}).value;
  EXPECT_FALSE(run("tabs", {{"action", "detach"}}).ok);  // the built-in side has no detach
  (void)tabs;
}

TEST_F(BrowserToolsTest, KeyGrammar) {
  struct Case {
    json key;
    std::string expected;  // key|code|vk|modifiers|text, or the error
  };
  const std::vector<Case> cases = {
      {"Meta+v", "v|KeyV|86|4|"},
      {"Shift+Enter", "Enter|Enter|13|8|\r"},
      {"Control++", "+|Unidentified|43|2|"},
      {" ", " |Space|32|0| "},
      {"F12", "F12|F12|123|0|"},
      {"a", "a|KeyA|65|0|a"},
      // One character, however many bytes it takes: its code point is the key code.
      {"\u00e9", "\u00e9|Unidentified|233|0|\u00e9"},
      {"\u4e2d", "\u4e2d|Unidentified|20013|0|\u4e2d"},
      {"Control+\u00e9", "\u00e9|Unidentified|233|2|"},
      {"\u00e9\u00e9", "[INVALID_ARGUMENT] unsupported key '\u00e9\u00e9'; use a single character"},
      {"Ctrl+", "[INVALID_ARGUMENT] key must not end with '+' in 'Ctrl+'"},
      {"Hyper+a", "[INVALID_ARGUMENT] unsupported key modifier 'Hyper'; use Control/Ctrl, Meta/Cmd, Alt/Option, Shift"},
      {"f13", "[INVALID_ARGUMENT] unsupported key 'f13'; use a single character"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      const auto k = parse_browser_key(c.key);
      got = k.key + "|" + k.code + "|" + std::to_string(k.windows_virtual_key_code) + "|" +
            std::to_string(k.modifiers) + "|" + k.text.value_or("");
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_TRUE(got.starts_with(c.expected)) << c.key.dump() << ": " << got;
  }
}

TEST_F(BrowserToolsTest, UploadAndDownloadStayInTheWorkspace) {
  test::write_text(workspace_ / "doc.txt", "hello");
  EXPECT_TRUE(run("upload", {{"path", "doc.txt"}, {"triggerText", "Upload"}}).ok);
  EXPECT_EQ(driver_->last().at("files"), json::array({(workspace_ / "doc.txt").string()}));
  EXPECT_EQ(driver_->last().at("intercept"), true);
  EXPECT_TRUE(failure("upload", {{"path", "missing.txt"}}).starts_with("[NOT_FOUND] upload file '"));

  // The temporary folder is an allowed source: point it into the scratch folder, so the refused file
  // below is outside it wherever the test runs from.
  const fs::path tmp = fs::canonical(dir_.path()) / "tmp";
  fs::create_directories(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // A file the browser saved in an allowed folder is copied into the workspace and hashed.
  const fs::path saved = tmp / "vq-download.pdf";
  test::write_text(saved, "abc");
  driver_->download_source = saved.string();
  const ToolOutput out = run("download", {{"url", "https://x/f.pdf"}, {"outputDir", "in"}});
  ASSERT_TRUE(out.ok) << out.message.value_or("");
  EXPECT_EQ(out.value.at("relativePath"), "in/" + saved.filename().string());
  EXPECT_EQ(out.value.at("mime"), "application/pdf");
  EXPECT_EQ(out.value.at("byteCount"), 3);
  EXPECT_EQ(out.value.at("sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One outside the allowed folders is refused.
  const fs::path elsewhere = fs::canonical(dir_.path()) / "outside" / "vq-outside.bin";
  fs::create_directories(elsewhere.parent_path());
  test::write_text(elsewhere, "x");
  driver_->download_source = elsewhere.string();
  const std::string outside = failure("download", {{"url", "https://x/f"}});
  if (saved_tmpdir) {
    ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_NE(outside.find("is outside allowed browser download directories"), std::string::npos) << outside;
  EXPECT_EQ(failure("download", {{"url", "https://x/f"}, {"outputPath", "../../etc/passwd"}}).substr(0, 20),
            "[PERMISSION_DENIED] ");
  EXPECT_EQ(sanitize_download_filename(" a/b\\c ", false), "b_c");
  EXPECT_EQ(sanitize_download_filename("..", false), "download.bin");
  // A NUL would end the name early in the system calls.
  EXPECT_EQ(sanitize_download_filename(std::string("a\0.txt", 6), false), "a_.txt");
  EXPECT_EQ(failure("download", {{"url", "https://x/f"}, {"filename", std::string("a\0.txt", 6)}}),
            "[PERMISSION_DENIED] filename must not contain NUL");
  EXPECT_EQ(failure("screenshot", {{"outputPath", "../x.png"}}),
            "[INVALID_ARGUMENT] outputPath must stay inside the workspace (no '..')");
  // A blank outputPath counts as none: the runtime's file is the result, nothing is copied.
  const ToolOutput shot = run("screenshot", {{"outputPath", "  "}});
  ASSERT_TRUE(shot.ok) << shot.message.value_or("");
  EXPECT_FALSE(shot.value.contains("workspacePath"));
}

// A failure of the file system ends with the system's message and its number, as every other
// system error text of the daemon does.
TEST_F(BrowserToolsTest, FileSystemFailuresCarryTheSystemsMessage) {
  const fs::path missing = fs::canonical(dir_.path()) / "gone.pdf";
  test::write_text(workspace_ / "plain", "x");
  // A download the browser saved in the workspace (an allowed source), whose copy under `outputDir`
  // finds a folder standing where the file should go.
  const fs::path fetched = workspace_ / "fetched.pdf";
  test::write_text(fetched, "abc");
  fs::create_directories(workspace_ / "in" / "fetched.pdf");
  const struct {
    const char* what;
    std::string tool;
    json args;
    std::string download_source;
    std::string message;
  } rows[] = {
      {"downloaded file missing", "download", {{"url", "https://x/f"}}, missing.string(),
       "[NOT_FOUND] downloaded file '" + missing.string() + "' is unavailable: No such file or directory (os error 2)"},
      {"screenshot folder blocked by a file", "screenshot", {{"outputPath", "plain/shot.png"}}, "",
       "[INTERNAL] create screenshot directory failed: Not a directory (os error 20)"},
      {"screenshot source missing", "screenshot", {{"outputPath", "shots/a.png"}}, "",
       "[INTERNAL] copy screenshot into workspace failed: No such file or directory (os error 2)"},
      {"download copy blocked by a folder", "download", {{"url", "https://x/f.pdf"}, {"outputDir", "in"}},
       fetched.string(), "[INTERNAL] copy downloaded file into workspace failed: Invalid argument (os error 22)"},
  };
  for (const auto& row : rows) {
    driver_->download_source = row.download_source;
    EXPECT_EQ(failure(row.tool, row.args), row.message) << row.what;
  }
  // The refused copy left the folder as it was and the browser's file where it was.
  EXPECT_TRUE(fs::is_directory(workspace_ / "in" / "fetched.pdf"));
  EXPECT_TRUE(fs::is_empty(workspace_ / "in" / "fetched.pdf"));
  EXPECT_EQ(test::read_text(fetched), "abc");
  // A workspace root that cannot be made: its parent is a file.
  workspace_ = workspace_ / "plain" / "ws";
  EXPECT_EQ(failure("screenshot", {{"outputPath", "a.png"}}),
            "[INVALID_WORKSPACE] cannot create the workspace root: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vq::tool::browser_tools
