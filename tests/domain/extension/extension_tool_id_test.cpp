#include "domain/extension/extension_tool_id.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"

namespace vq::extension {
namespace {

TEST(ExtensionToolId, QualifyToolId) {
  struct Case {
    std::string_view package, tool, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"@org/name", "search", "@org.name:search"},
           {"@org.name", "Web-Search", "@org.name:web_search"},
           {"@org/name", "@org/name:search", "@org.name:search"},
           {"@org/name", "@other.pkg:Run", "@other.pkg:Run"},  // a scoped id keeps its own package
           {"@org/name", "@org/name/files.read", "@org.name:files.read"},
           {"@velquine/core", "shell.run", "@velquine.core:shell.run"},
       })
    EXPECT_EQ(qualify_tool_id(c.package, c.tool), c.expected) << c.package << " " << c.tool;

  struct Failure {
    std::string_view package, tool, error;
  };
  for (const Failure& c : std::vector<Failure>{
           {"org/name", "search", "plugin id 'org/name' must match @org/name or @org.name"},
           {"@org/name", "  ", "Capability suffix must not be empty after normalization"},
           {"@org/name", "a/b", "Capability ID 'a/b' does not match plugin ID '@org/name'"},
           {"@org/name", "shell.run", "Capability 'shell.run' cannot use reserved @velquine/core host prefixes"},
           {"@file.host", "x", "Plugin ID '@file.host' uses reserved host prefix"},
       })
    EXPECT_EQ(test::error_of([&] { qualify_tool_id(c.package, c.tool); }), c.error) << c.tool;
}

TEST(ExtensionToolId, CanonicalToolIdAndVariants) {
  EXPECT_EQ(canonical_tool_id("@Org/Name:Web-Search"), "@org.name:web_search");
  EXPECT_EQ(canonical_tool_id("@org/name/files.read"), "@org.name:files.read");
  EXPECT_EQ(canonical_tool_id("shell.run"), std::nullopt);
  EXPECT_EQ(canonical_tool_id("@org.name:shell.run"), std::nullopt);  // reserved outside the core

  using V = std::vector<std::string>;
  EXPECT_EQ(tool_name_variants("@org.name:file.read-all"), (V{"file.read-all", "file_read-all", "file.read_all"}));
  EXPECT_EQ(tool_name_variants(" Search "), (V{"search"}));
  EXPECT_EQ(tool_name_variants("a/b/Web.Search"), (V{"web.search", "web_search"}));
  EXPECT_EQ(tool_name_variants("@org.name:"), V{});
  EXPECT_EQ(tool_name_variants("@org/name/"), V{});
}

ToolSpec tool(std::string id, std::string name, std::optional<std::string> name_zh = std::nullopt) {
  ToolSpec t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.name_zh = std::move(name_zh);
  return t;
}

TEST(ExtensionToolId, DisplayNames) {
  ExtensionManifest m;
  m.id = "@disp/one";
  m.tools = {tool("search", "search", "网页搜索"), tool("web_search", "web_search"), tool("spaced", "Web Search"),
             tool("refused", "Fine Name", "@not:this"), tool("BadId!", "Bad Tool")};
  ConnectorSpec connector;
  connector.host.tools = {tool("host.tool", "Host Tool")};
  connector.agent.tools = {tool("host.tool", "Agent Tool")};  // the agent side is visited last and wins
  m.connectors = {connector};
  register_tool_display_names(m);

  EXPECT_EQ(tool_display_name("@disp.one:search"), "网页搜索");
  EXPECT_EQ(tool_display_name("@disp.one:web_search"), std::nullopt);  // an identifier is not a display name
  EXPECT_EQ(tool_display_name("@disp.one:spaced"), "Web Search");
  EXPECT_EQ(tool_display_name("@disp.one:refused"), "Fine Name");
  EXPECT_EQ(tool_display_name("@disp.one:host.tool"), "Agent Tool");
  // An id that cannot be qualified is recorded under its name variants.
  EXPECT_EQ(tool_display_name("badid!"), "Bad Tool");

  // A later canonical registration replaces; an existing variant stays.
  ExtensionManifest again;
  again.id = "@disp/one";
  again.tools = {tool("Search", "Search Again"), tool("badid!", "Other")};
  register_tool_display_names(again);
  EXPECT_EQ(tool_display_name("@disp.one:search"), "Search Again");
  EXPECT_EQ(tool_display_name("badid!"), "Bad Tool");
}

}  // namespace
}  // namespace vq::extension
