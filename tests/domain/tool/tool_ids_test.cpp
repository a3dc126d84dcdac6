#include "domain/tool/tool_ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace {

TEST(CanonicalToolName, AcceptedSpellings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shell", "@velquine.core:shell.run"},
      {"  shell\t\n", "@velquine.core:shell.run"},
      {"@velquine.core:shell", "@velquine.core:shell.run"},
      {"@velquine/core_shell.run", "@velquine.core:shell.run"},
      {"@velquine/core/shell_run", "@velquine.core:shell.run"},
      {"@velquine.core:file.read", "@velquine.core:file.hash_read"},
      {"file_read", "@velquine.core:file.hash_read"},
      {"@velquine/core:file_hash_read", "@velquine.core:file.hash_read"},
      {"@velquine/core:file.batch_write", "@velquine.core:file.write"},
      {"file_batch_write", "@velquine.core:file.write"},
      {"@velquine/file.patch", "@velquine.core:file.hash_patch"},
      {"file_delete", "@velquine.core:file.delete"},
      {"@velquine/file.list", "@velquine.core:file.list"},
      {"@velquine.core/file.grep", "@velquine.core:file.grep"},
      {"http_search", "@velquine.core:http.search"},
      {"feedback", "@velquine.core:feedback"},
      {"@velquine/core/file.propose_capability", "@velquine.core:capability.propose"},
      {"openui.schema", "@velquine.core:openui.read"},
      {"@velquine/core:openui.list", "@velquine.core:openui.read"},
      {"@velquine.core:skill.search", "@velquine.core:skill.read"},
      {"skill_load", "@velquine.core:skill.read"},
      {"@velquine.core:skill.reload", "@velquine.core:skill.reload"},
      {"skill_reload", "@velquine.core:skill.reload"},
      {"tool_search", "@velquine.core:tool.search"},
      {"@velquine/core:tool.invoke", "@velquine.core:tool.invoke"},
      {"video_model_list", "@velquine.core:video.model_list"},
      {"task_list", "@velquine.core:task.list"},
      {"@velquine.core/task.read", "@velquine.core:task.read"},
      {"task.wait", "@velquine.core:task.wait"},
      // Canonical ids and unknown names map to themselves, trimmed.
      {"@velquine.core:jev.decide", "@velquine.core:jev.decide"},
      {"@velquine.core:task.list", "@velquine.core:task.list"},
      {"  my.tool ", "my.tool"},
      {"", ""},
      // Only exact spellings match: letter case matters.
      {"Shell", "Shell"},
      {"FILE_READ", "FILE_READ"},
      {"@Velquine.core:file.read", "@Velquine.core:file.read"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(canonical_builtin_tool_name(name), expected) << name;
}

TEST(CanonicalToolName, BrowserSpellings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"browser_click", "@velquine.core:browser.click"},
      {"browser.go_back", "@velquine.core:browser.go_back"},
      {"browser_text", "@velquine.core:browser.read"},
      {"browser.snapshot", "@velquine.core:browser.read"},
      {"@velquine/core/browser.snapshot", "@velquine.core:browser.read"},
      {"@velquine.core/browser_text", "@velquine.core:browser.read"},
      {"@velquine/core:browser.text", "@velquine.core:browser.read"},
      {"@velquine.core:browser_snapshot", "@velquine.core:browser.read"},
      {"velquine.core/browser.snapshot", "@velquine.core:browser.read"},
      {" browser_type ", "@velquine.core:browser.type"},
      // Not rewritten: upper case, digit, hyphen, empty action, another word, two prefixes.
      {"browser_Click", "browser_Click"},
      {"browser.tab2", "browser.tab2"},
      {" @velquine.core:browser.go-back ", "@velquine.core:browser.go-back"},
      {"browser_", "browser_"},
      {"browser", "browser"},
      {"browsers.click", "browsers.click"},
      {"@velquine/core/@velquine.core:browser.click", "@velquine/core/@velquine.core:browser.click"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(canonical_builtin_tool_name(name), expected) << name;
}

TEST(CompositeToolForms, TableSize) {
  EXPECT_EQ(composite_tool_forms().size(), 269u);
  EXPECT_EQ(composite_tool_forms().canonical_ids().size(), 51u);
}

TEST(CompositeToolForms, NormalisesAgainstTheDefinedIds) {
  struct Case {
    std::string name;
    std::vector<std::string_view> defined;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The table alone.
      {"shell", {}, "@velquine.core:shell.run"},
      {"@velquine.core_shell.run", {}, "@velquine.core:shell.run"},
      {"@velquine/core_shell.run", {}, "@velquine.core:shell.run"},
      {"@velquine/shell.run", {}, "@velquine.core:shell.run"},
      {"file_read", {}, "@velquine.core:file.hash_read"},
      {"@velquine/core:file_hash_read", {}, "@velquine.core:file.hash_read"},
      {"@velquine.core:file.patch", {}, "@velquine.core:file.hash_patch"},
      {"@velquine/file.batch_write", {}, "@velquine.core:file.write"},
      {"@velquine/core/http_search", {}, "@velquine.core:http.search"},
      {"agent.memory.delete", {}, "@velquine.core:agent.memory.read"},
      {"@velquine.core:skill.load", {}, "@velquine.core:skill.read"},
      {"  ask\t", {}, "@velquine.core:ask"},
      {"list_agents", {}, "@velquine.core:agent.list"},
      {"@velquine/core/agent.list", {}, "@velquine.core:agent.list"},
      {"@velquine/core/browser_open", {}, "@velquine.core:browser.open"},
      {"browser_tabs", {}, "@velquine.core:browser.tabs"},
      {"connector_attach_stream", {}, "@velquine.core:connector.attach_stream"},
      {"task_wait", {}, "@velquine.core:task.wait"},
      // Not in the table: bare agent.list and event.emit, bare browser_open, prefixed underscore
      // connector forms, forms only other tables know, other letter case.
      {"agent.list", {}, "agent.list"},
      {"event.emit", {}, "event.emit"},
      {"browser_open", {}, "browser_open"},
      {"@velquine/core/connector_attach_stream", {}, "@velquine/core/connector_attach_stream"},
      {"skill_search", {}, "skill_search"},
      {"tool_search", {}, "tool_search"},
      {"Shell", {}, "Shell"},
      // The defined ids: an exact id first, else the first with the same dotted form.
      {"@VELQUINE.CORE:FILE.LIST", {"@velquine.core:file.list"}, "@velquine.core:file.list"},
      {"shell.run", {"@velquine.core:Shell.Run"}, "@velquine.core:Shell.Run"},
      {"event.emit", {"event_emit"}, "event_emit"},
      {"x_y", {"x.y", "x_y"}, "x_y"},
      {"A:B", {"a.b", "a_b"}, "a.b"},
      {" nope ", {"@velquine.core:shell.run"}, "nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(composite_normalize_tool_id(c.name, c.defined), c.expected) << c.name;
}

TEST(DottedName, TrimsLowersAndUnifiesSeparators) {
  EXPECT_EQ(normalize_dotted_name(" @Velquine/Core:File_List "), "@velquine.core.file.list");
  EXPECT_EQ(normalize_dotted_name("a-b"), "a-b");
}

}  // namespace
}  // namespace vq
